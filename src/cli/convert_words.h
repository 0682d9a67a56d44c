// Converting one stream into another, chunk by chunk.
#pragma once

#include "core/convert.h"
#include "core/kernel_list.h"
#include "host/host.h"

#include <cstddef>

namespace quorvel {

// An input read ahead (host::stream::read_ahead) is read on a thread of its own into one of
// `read_ahead_slots` buffers of `read_ahead_size` bytes while the words of another are converted
// and written, a chunk at a time: the threads hand over a buffer per two chunks, as each hand-over
// may cost a wake-up, and two buffers keep both threads busy (a third measured no faster and
// would take the program's peak memory close to its 4 MiB: docs/performance.md).
constexpr std::size_t read_ahead_size = 2 * chunk_size;
constexpr std::size_t read_ahead_slots = 2;

// The buffers of a conversion: a chunk as read and its words as written, and the buffers of an
// input read ahead. Together they are far larger than the stack a process may be given (cat and
// tr run with a 64 KiB stack limit), so they never live on the stack: the program allocates them
// once, before its first conversion, and hands the same buffers to every conversion of the run;
// only the pages a conversion touches take memory. Aligned to a cache line, which the vector
// kernels' loads and stores prefer.
struct conversion_buffers {
    alignas(64) unsigned char input[chunk_size];
    // Room for a chunk's words with CR LF line breaks, so that each chunk is one write on every
    // host, behind what is left of the chunk before when writes are kept to whole pages; where
    // a line break is one LF and no page is kept to, only max_output_length(chunk_size) of it
    // is touched.
    alignas(64) unsigned char output[host::largest_write_unit + max_crlf_output_length(chunk_size)];
    alignas(64) unsigned char read_ahead[read_ahead_slots][read_ahead_size];
};

// Where a conversion's bytes come from: host::read_some on a stream, or in a test a fake, and
// whether its text ends at its first 0x1A (host::stream::text_ends_at_0x1a), after which
// nothing more is read.
struct byte_source {
    void* context;
    host::error_number (*read_some)(void* context, unsigned char* buffer, std::size_t capacity,
                                    std::size_t* got);
    bool text_ends_at_0x1a = false;
};

// Where a conversion's words go: host::write_bytes on a stream, or in a test a fake, which
// stores the bytes as they are, and the stream's way of storing them (host::stream's fields):
// every write but the last a whole number of `write_unit`s (at most host::largest_write_unit),
// every line break handed over as CR LF where it `stores_crlf`.
struct byte_sink {
    void* context;
    host::error_number (*write_bytes)(void* context, const unsigned char* bytes,
                                      std::size_t length);
    bool stores_crlf = false;
    std::size_t write_unit = 1;
};

// Reads `input` to its end (a read of no bytes, or its first 0x1A where its text ends there)
// and writes its words to `output`, one per line, converted by `k` (with CR LF line breaks when
// `output` stores them), each chunk's words in one write (less what is left over a whole number
// of the output's units, which goes in front of the next chunk's, or at the end; a failed read
// writes it first). Returns 0, or the error number of the first failed read or write; after a
// failed write nothing more is read or written. Nothing is allocated: the chunks go through
// `buffers`, whose contents before and after the call mean nothing.
host::error_number pump_words(const kernel& k, byte_sink output, byte_source input,
                              conversion_buffers& buffers);

// pump_words with the input read ahead on a second thread into `buffers.read_ahead`, while the
// calling thread converts and writes: the same bytes in the same writes, and the same error
// number. Reads stop likewise at the end of the input and after a failed read, but after a failed
// write or the first 0x1A (where the text ends there) up to read_ahead_slots buffers more may have
// been read. So it is only for an input whose reads end at once (host::stream::read_ahead). Where
// the thread cannot be started, pump_words does it all.
host::error_number pump_words_overlapped(const kernel& k, byte_sink output, byte_source input,
                                         conversion_buffers& buffers);

// pump_words from one host stream to another, with the fastest kernel, each stream storing its
// text as the host opened it; overlapped where the input may be read ahead. Neither stream is
// opened or closed here.
host::error_number convert_words(host::stream output, host::stream input,
                                 conversion_buffers& buffers);

}  // namespace quorvel
