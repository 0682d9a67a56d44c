// Failure reports on standard error.
#include "cli/report.h"

#include "convert/convert_words.h"
#include "host/host.h"

#include <cstring>

namespace quorvel {
namespace {

// Room for a report with any name that quorvel accepts; a longer one is written in pieces.
constexpr std::size_t report_capacity = 1024;

}  // namespace

host::error_number write_message(host::stream s, const char* text, std::size_t length)
{
    if (host::is_console(s)) return host::write_to_console(s, text, length);
    return write_text(s, text, length);
}

// The line is put together first and written with one call, so that reports of processes
// sharing a terminal do not interleave. Nothing is done about a failed write: there is no
// other place left to report it.
void report_failure(const char* prefix, const char* text)
{
    const char* separator = (prefix != nullptr && prefix[0] != '\0') ? ": " : "";
    if (prefix == nullptr) prefix = "";
    const char* pieces[] = {prefix, separator, text, "\n"};

    char line[report_capacity];
    std::size_t length = 0;
    for (const char* piece : pieces) length += std::strlen(piece);
    host::stream error_stream = host::standard_error();
    if (length > sizeof line) {
        for (const char* piece : pieces) write_message(error_stream, piece, std::strlen(piece));
        return;
    }
    length = 0;
    for (const char* piece : pieces) {
        std::size_t piece_length = std::strlen(piece);
        std::memcpy(line + length, piece, piece_length);
        length += piece_length;
    }
    write_message(error_stream, line, length);
}

}  // namespace quorvel
