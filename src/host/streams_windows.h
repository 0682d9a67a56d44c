// What the Windows host's streams lend to its output preparation (output_windows.cpp).
#pragma once

#include "host/host.h"

#include <windows.h>

namespace host {

// The Windows handle behind a descriptor of the C runtime, or INVALID_HANDLE_VALUE.
HANDLE handle_of(int descriptor);

// Sets a descriptor just opened to the mode of its kind of file, once, and returns it as a
// stream that says how it stores text: a file on disk, a pipe or a device carries quorvel's text
// in binary mode, stored by the core's Windows rule; a console keeps the runtime's text mode.
stream text_stream_for(int descriptor);

}  // namespace host
