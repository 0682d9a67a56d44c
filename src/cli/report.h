// Failure reports: the one place where quorvel writes to standard error.
#pragma once

#include "host/host.h"

#include <cstddef>

namespace quorvel {

// The prefix of a report that names no file: the program's own. It ends in a colon of its own,
// and report_failure adds ": " after every prefix, so such a report reads "quorvel:: TEXT".
constexpr const char* program_prefix = "quorvel:";

// The texts of the failures that quorvel finds itself, beside the system's error texts.
constexpr const char* same_file_text = "Input and output are the same file";
constexpr const char* name_too_long_text = "File name too long";
// Where the identity of a file cannot be read, quorvel cannot rule out that the output is the
// input, and refuses.
constexpr const char* unknown_identity_text = "Cannot tell whether input and output are the same file";

// Writes "PREFIX: TEXT" and a line end to standard error, or "TEXT" alone when the prefix is
// empty. The prefix is a file name, or "quorvel:" for the closing report: its control bytes
// (0x01 to 0x1f and 0x7f) are written escaped, as "\n" or "\x1b", and so are the C1 controls
// in UTF-8 (U+0080 to U+009F), as "\u009b"; every other byte as it is.
void report_failure(const char* prefix, const char* text);

}  // namespace quorvel
