// Failure reports: the one place where quorvel writes to standard error.
#pragma once

namespace quorvel {

// Writes "PREFIX: TEXT" and a line end to standard error, or "TEXT" alone when the prefix is
// empty. The prefix is written as it is: a file name, or "quorvel:" for the closing report.
void report_failure(const char* prefix, const char* text);

}  // namespace quorvel
