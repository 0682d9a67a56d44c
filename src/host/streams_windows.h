// What the Windows host's streams lend to its output preparation (output_windows.cpp).
#pragma once

#include "host/host.h"

namespace host {

// The stream for a descriptor just opened: a file on disk, a pipe or a device carries quorvel's
// text in binary mode, stored by the core's Windows rule; a console keeps the runtime's text mode.
stream stream_for_descriptor(int descriptor);

}  // namespace host
