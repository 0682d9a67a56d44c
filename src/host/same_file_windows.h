// The one answer on Windows to "is this output the input?", which file mode (output_windows.cpp)
// and standard-stream mode (host_windows.cpp) both ask, and the letter-case mechanics it rests
// on (name_case_windows.cpp).
#pragma once

#include "host/host.h"

#include "core/name_case.h"

#include <windows.h>

namespace host {

// What file mode knows of the output beyond its handle: the input's argument, the output's name
// as given and as a full path, and room for a path, where the directory's entries are listed.
struct output_names {
    const char* argument = nullptr;
    const char* output_name = nullptr;
    const wchar_t* output_path = nullptr;
    wchar_t* scratch = nullptr;
};

// The one decision: the same file, a different one, or "unknown" for whatever it cannot settle,
// never "different". In this order: the output's name is the input's argument; one identity
// (the volume's serial number and the file's number on it: the 128-bit FileIdInfo where the
// system gives it, which holds on ReFS and is what wine answers for standard handles, else the
// older index, for both files alike); a look-alike (another volume, and size, last-write, change
// and creation time all equal, whatever the file numbers: one file shown by a stacked or
// redirecting file system under two identities); then, in file mode, the input under another
// spelling (spelt_otherwise), where `choice` learns how the directory spells the output's entry.
// `output` is INVALID_HANDLE_VALUE where the output is missing.
sameness same_file(HANDLE input, HANDLE output, const output_names* names,
                   quorvel::spelling_choice* choice);

// Letter case (name_case_windows.cpp): whether the output is the input under another spelling,
// from one listing of the output's directory, which also feeds `choice`.
sameness spelt_otherwise(const output_names& names, quorvel::spelling_choice* choice);

}  // namespace host
