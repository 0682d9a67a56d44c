// Converting one stream into another, chunk by chunk.
#pragma once

#include "host/host.h"

namespace quorvel {

// Reads `input` to its end and writes its words to `output`, one per line. Returns 0, or the
// error number of the first failed read or write; after a failed write nothing more is read
// or written. Neither stream is opened or closed here.
host::error_number convert_words(host::stream output, host::stream input);

}  // namespace quorvel
