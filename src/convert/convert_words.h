// Converting one stream into another, chunk by chunk.
#pragma once

#include "host/host.h"

#include <cstddef>

namespace quorvel {

// The bytes read, converted and written at a time. Large enough that the system calls cost
// little next to the conversion, small enough that the two buffers sit on the stack of any
// platform and stay in the CPU's cache.
constexpr std::size_t chunk_size = 128 * 1024;

// Reads `input` to its end and writes its words to `output`, one per line. Returns 0, or the
// error number of the first failed read or write; after a failed write nothing more is read
// or written. Neither stream is opened or closed here.
host::error_number convert_words(host::stream output, host::stream input);

}  // namespace quorvel
