// Failure reports: the one place where quorvel writes to standard error.
#pragma once

namespace quorvel {

// The texts of the failures that quorvel finds itself, beside the system's error texts.
constexpr const char* same_file_text = "Input and output are the same file";
constexpr const char* name_too_long_text = "File name too long";

// Writes "PREFIX: TEXT" and a line end to standard error, or "TEXT" alone when the prefix is
// empty. The prefix is a file name, or "quorvel:" for the closing report: its control bytes
// (0x01 to 0x1f and 0x7f) are written escaped, as "\n" or "\x1b", every other byte as it is.
void report_failure(const char* prefix, const char* text);

}  // namespace quorvel
