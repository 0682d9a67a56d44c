// Converting one stream into another, chunk by chunk.
#pragma once

#include "core/convert.h"
#include "host/host.h"

#include <cstddef>

namespace quorvel {

// The two buffers of a conversion: a chunk as read and its words as written. Together they are
// far larger than the stack a process may be given (cat and tr run with a 64 KiB stack limit),
// so they never live on the stack: the program allocates them once, before its first
// conversion, and hands the same buffers to every conversion of the run. Aligned to a cache
// line, which the vector kernels' loads and stores prefer. For an output whose text quorvel
// translates itself, the input buffer also takes the output with its line breaks stored as
// CR LF, once its chunk is converted.
struct conversion_buffers {
    alignas(64) unsigned char input[chunk_size];
    alignas(64) unsigned char output[max_output_length(chunk_size)];
};

// Reads `input` to its end and writes its words to `output`, one per line. Returns 0, or the
// error number of the first failed read or write; after a failed write nothing more is read
// or written. Neither stream is opened or closed here, and nothing is allocated: the chunks go
// through `buffers`, whose contents before and after the call mean nothing.
host::error_number convert_words(host::stream output, host::stream input,
                                 conversion_buffers& buffers);

// Writes all `length` bytes of text to `output`, each LF stored as the stream stores a line
// break; through a small buffer of its own, for short texts such as the usage text.
host::error_number write_text(host::stream output, const char* text, std::size_t length);

}  // namespace quorvel
