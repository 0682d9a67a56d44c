// Failure reports: the one place where quorvel writes to standard error.
#pragma once

#include "host/host.h"

#include <cstddef>

namespace quorvel {

// Writes text that may hold names (a report, the program's name in the usage text), given as
// names are, in UTF-8 on Windows: to a console as characters, so that a name shows as typed;
// to a file or a pipe as its bytes, with line ends as the stream stores them.
host::error_number write_message(host::stream s, const char* text, std::size_t length);

// Writes "PREFIX: TEXT" and a line end to standard error, or "TEXT" alone when the prefix is
// empty. The prefix is written as it is: a file name, or "quorvel:" for the closing report.
void report_failure(const char* prefix, const char* text);

}  // namespace quorvel
