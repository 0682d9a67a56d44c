// The conversion loop: read a chunk, convert it, write what it produced, until the end.
#include "cli/convert_words.h"

#include "core/convert.h"
#include "core/kernel_list.h"

#include <atomic>
#include <cstddef>
#include <cstring>

namespace quorvel {
namespace {

host::error_number read_stream(void* context, unsigned char* buffer, std::size_t capacity,
                               std::size_t* got)
{
    return host::read_some(*static_cast<host::stream*>(context), buffer, capacity, got);
}

host::error_number write_stream(void* context, const unsigned char* bytes, std::size_t length)
{
    return host::write_bytes(*static_cast<host::stream*>(context), bytes, length);
}

// The kernel's conversion for the way the two streams store text. A stream that stores CR LF is
// only found where every input's text ends at its first 0x1A.
chunk_converter conversion_for(const kernel& k, bool stores_crlf, bool text_ends_at_0x1a)
{
    if (stores_crlf) return k.convert_crlf_to_end_of_text;
    return text_ends_at_0x1a ? k.convert_to_end_of_text : k.convert;
}

// A conversion under way: the kernel's conversion, its state, and the words that wait in front
// of the output buffer for a whole unit of the output.
struct conversion {
    chunk_converter convert;
    std::size_t unit;
    chunk_state state{};
    std::size_t waiting = 0;
};

conversion conversion_into(const kernel& k, byte_sink output, byte_source input)
{
    return {conversion_for(k, output.stores_crlf, input.text_ends_at_0x1a), output.write_unit};
}

// Converts a chunk behind the words that wait in `out` and writes them, up to the last whole
// unit: the rest waits, moved to the front. Returns the write's error.
host::error_number convert_chunk(conversion& c, byte_sink output, const unsigned char* bytes,
                                 std::size_t length, unsigned char* out)
{
    std::size_t ready = c.waiting + c.convert(c.state, bytes, length, out + c.waiting);
    c.waiting = ready % c.unit;
    ready -= c.waiting;
    if (ready == 0) return 0;
    host::error_number error = output.write_bytes(output.context, out, ready);
    if (error != 0) return error;
    if (c.waiting > 0) std::memmove(out, out + ready, c.waiting);
    return 0;
}

// At the end of the input, or at a failed read, the words that still wait.
host::error_number write_what_waits(const conversion& c, byte_sink output, const unsigned char* out)
{
    return c.waiting > 0 ? output.write_bytes(output.context, out, c.waiting) : 0;
}

}  // namespace

// Each chunk's output is written before the next read, in one write, so a line typed at a
// terminal comes out at once and memory stays constant whatever the length of a word or of the
// input. An output that keeps its writes to whole units (a file on disk) gets them so: the words
// past the last whole unit wait in front of the next chunk's (at most a unit less one byte).
// The words of the text's last chunk, read up to its 0x1A, are written like any other chunk's,
// and the loop ends without another read.
host::error_number pump_words(const kernel& k, byte_sink output, byte_source input,
                              conversion_buffers& buffers)
{
    conversion c = conversion_into(k, output, input);
    for (;;) {
        std::size_t got = 0;
        host::error_number error =
            c.state.end_of_text
                ? 0
                : input.read_some(input.context, buffers.input, sizeof buffers.input, &got);
        if (error != 0 || got == 0) {
            host::error_number last = write_what_waits(c, output, buffers.output);
            return error != 0 ? error : last;
        }
        error = convert_chunk(c, output, buffers.input, got, buffers.output);
        if (error != 0) return error;
    }
}

namespace {

// What the reading thread got in a buffer.
struct read_record {
    std::size_t got = 0;
    host::error_number error = 0;
};

// What the two threads of a conversion share. Each buffer of `buffers.read_ahead` goes round:
// free (to be read into), read (to be converted), free again; a semaphore counts the buffers in
// each state, and a thread touches a buffer and its record only while the buffer is in the
// state it waits for.
struct pipeline {
    byte_source input;
    conversion_buffers& buffers;
    read_record records[read_ahead_slots] = {};
    host::semaphore free_slots{};
    host::semaphore read_slots{};
    // Set after a failed write and at the end of the text (its first 0x1A, where it ends
    // there): nothing more is read; the buffers still go round until the reading thread hands on
    // its last, so that it ends.
    std::atomic<bool> stop_reading{false};
};

// The reading thread: every free buffer is read into, until the end of the input, a failed
// read, or the calling thread's word that the text has ended or a write failed. Its last buffer
// is one with no bytes or a failed read.
void read_ahead(void* context)
{
    auto& line = *static_cast<pipeline*>(context);
    for (std::size_t i = 0;; i = (i + 1) % read_ahead_slots) {
        host::wait_for_semaphore(&line.free_slots);
        read_record& record = line.records[i];
        unsigned char* bytes = line.buffers.read_ahead[i];
        record = {};
        if (!line.stop_reading.load(std::memory_order_relaxed)) {
            record.error =
                line.input.read_some(line.input.context, bytes, read_ahead_size, &record.got);
        }
        const bool last = record.error != 0 || record.got == 0;
        host::raise_semaphore(&line.read_slots);
        if (last) return;
    }
}

// The calling thread converts and writes each buffer a chunk at a time, as pump_words does,
// until the reading thread's last buffer.
host::error_number convert_read_ahead(const kernel& k, byte_sink output, pipeline& line)
{
    conversion c = conversion_into(k, output, line.input);
    host::error_number result = 0;
    bool ended = false;
    for (std::size_t i = 0;; i = (i + 1) % read_ahead_slots) {
        host::wait_for_semaphore(&line.read_slots);
        const read_record record = line.records[i];
        const unsigned char* bytes = line.buffers.read_ahead[i];
        const bool last = record.error != 0 || record.got == 0;
        if (last && !ended) {
            host::error_number error = write_what_waits(c, output, line.buffers.output);
            // A read after the end of the text, which the calling thread had not yet reported,
            // is none of the conversion's.
            result = record.error != 0 && !c.state.end_of_text ? record.error : error;
        }
        for (std::size_t at = 0; !last && !ended && !c.state.end_of_text && at < record.got;
             at += chunk_size) {
            const std::size_t length = record.got - at < chunk_size ? record.got - at : chunk_size;
            result = convert_chunk(c, output, bytes + at, length, line.buffers.output);
            ended = result != 0;
        }
        if (ended || c.state.end_of_text) line.stop_reading.store(true, std::memory_order_relaxed);
        host::raise_semaphore(&line.free_slots);
        if (last) return result;
    }
}

}  // namespace

host::error_number pump_words_overlapped(const kernel& k, byte_sink output, byte_source input,
                                         conversion_buffers& buffers)
{
    pipeline line{input, buffers};
    if (host::open_semaphore(&line.free_slots, read_ahead_slots) != 0)
        return pump_words(k, output, input, buffers);
    if (host::open_semaphore(&line.read_slots, 0) != 0) {
        host::close_semaphore(&line.free_slots);
        return pump_words(k, output, input, buffers);
    }
    host::thread reader;
    const bool started = host::start_thread(&reader, read_ahead, &line) == 0;
    host::error_number error = 0;
    if (started) {
        error = convert_read_ahead(k, output, line);
        host::join_thread(&reader);
    }
    host::close_semaphore(&line.free_slots);
    host::close_semaphore(&line.read_slots);
    return started ? error : pump_words(k, output, input, buffers);
}

host::error_number convert_words(host::stream output, host::stream input,
                                 conversion_buffers& buffers)
{
    const byte_sink sink{&output, write_stream, output.stores_crlf, output.write_unit};
    const byte_source source{&input, read_stream, input.text_ends_at_0x1a};
    if (input.read_ahead)
        return pump_words_overlapped(host::fastest_kernel(), sink, source, buffers);
    return pump_words(host::fastest_kernel(), sink, source, buffers);
}

}  // namespace quorvel
