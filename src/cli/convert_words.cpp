// The conversion loop: read a chunk, convert it, write what it produced, until the end.
#include "cli/convert_words.h"

#include "core/convert.h"
#include "core/kernel_list.h"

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
    chunk_state state;
    const chunk_converter convert = conversion_for(k, output.stores_crlf, input.text_ends_at_0x1a);
    const std::size_t unit = output.write_unit;
    std::size_t waiting = 0;
    for (;;) {
        std::size_t got = 0;
        host::error_number error = state.end_of_text ? 0
                                                     : input.read_some(input.context, buffers.input,
                                                                       sizeof buffers.input, &got);
        if (error != 0 || got == 0) {
            host::error_number last =
                waiting > 0 ? output.write_bytes(output.context, buffers.output, waiting) : 0;
            return error != 0 ? error : last;
        }
        std::size_t ready = waiting + convert(state, buffers.input, got, buffers.output + waiting);
        waiting = ready % unit;
        ready -= waiting;
        if (ready == 0) continue;
        error = output.write_bytes(output.context, buffers.output, ready);
        if (error != 0) return error;
        if (waiting > 0) std::memmove(buffers.output, buffers.output + ready, waiting);
    }
}

host::error_number convert_words(host::stream output, host::stream input,
                                 conversion_buffers& buffers)
{
    return pump_words(host::fastest_kernel(),
                      {&output, write_stream, output.stores_crlf, output.write_unit},
                      {&input, read_stream, input.text_ends_at_0x1a}, buffers);
}

}  // namespace quorvel
