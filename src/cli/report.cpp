// Failure reports on standard error.
#include "cli/report.h"

#include "host/host.h"

#include <cstddef>
#include <cstring>

namespace quorvel {
namespace {

// Room for a report with any name that quorvel accepts, each of its bytes escaped; a longer
// one is written in pieces.
constexpr std::size_t report_capacity = 1536;

// A report line being put together. A line too long for it is written in pieces, each a whole
// run of a name between control bytes or a whole piece of text, so that no character of UTF-8
// is ever cut in two on its way to a console.
struct report_line {
    char bytes[report_capacity];
    std::size_t length = 0;
};

void flush(report_line& line)
{
    host::write_text(host::standard_error(), line.bytes, line.length);
    line.length = 0;
}

void append(report_line& line, const char* bytes, std::size_t count)
{
    if (line.length + count > sizeof line.bytes) flush(line);
    if (count > sizeof line.bytes) {
        host::write_text(host::standard_error(), bytes, count);
        return;
    }
    std::memcpy(line.bytes + line.length, bytes, count);
    line.length += count;
}

bool is_control_byte(unsigned char byte) { return (byte >= 0x01 && byte <= 0x1f) || byte == 0x7f; }

// The escape of a control byte: the usual letter where there is one, "\xHH" otherwise.
std::size_t escape(unsigned char byte, char* escaped)
{
    static constexpr char letters[] = "abtnvfr";  // 0x07 to 0x0d
    static constexpr char digits[] = "0123456789abcdef";
    escaped[0] = '\\';
    if (byte >= 0x07 && byte <= 0x0d) {
        escaped[1] = letters[byte - 0x07];
        return 2;
    }
    escaped[1] = 'x';
    escaped[2] = digits[byte >> 4];
    escaped[3] = digits[byte & 0x0f];
    return 4;
}

// The length of the control character that starts at `text`, or 0: a control byte (0x01 to
// 0x1f, 0x7f), or a C1 control (U+0080 to U+009F) as UTF-8 (0xc2 followed by 0x80 to 0x9f),
// which a terminal reading UTF-8 also obeys (U+009B starts an escape sequence, as ESC [ does).
std::size_t control_length(const char* text)
{
    auto byte = static_cast<unsigned char>(text[0]);
    if (is_control_byte(byte)) return 1;
    auto next = static_cast<unsigned char>(text[1]);
    return byte == 0xc2 && next >= 0x80 && next <= 0x9f ? 2 : 0;
}

// The escape of a C1 control, written as its code point: "\u009b".
std::size_t escape_c1(unsigned char second_byte, char* escaped)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::memcpy(escaped, "\\u00", 4);
    escaped[4] = digits[second_byte >> 4];
    escaped[5] = digits[second_byte & 0x0f];
    return 6;
}

// A name is the user's data: a line feed in it must not start a second, forged report, nor an
// escape sequence rewrite the terminal. Its control characters are written escaped; every other
// byte, backslashes and bytes from 0x80 on that are no C1 control included, as it is, so that
// ordinary names (Windows paths, names in an 8-bit code page) keep their reports byte for byte.
void append_name(report_line& line, const char* name)
{
    const char* plain = name;
    for (const char* next = name; *next != '\0';) {
        std::size_t length = control_length(next);
        if (length == 0) {
            ++next;
            continue;
        }
        append(line, plain, static_cast<std::size_t>(next - plain));
        char escaped[6];
        auto first = static_cast<unsigned char>(next[0]);
        auto second = static_cast<unsigned char>(next[length - 1]);
        append(line, escaped, length == 1 ? escape(first, escaped) : escape_c1(second, escaped));
        next += length;
        plain = next;
    }
    append(line, plain, std::strlen(plain));
}

}  // namespace

// The line is put together first and written with one call, so that reports of processes
// sharing a terminal do not interleave. Nothing is done about a failed write: there is no
// other place left to report it.
void report_failure(const char* prefix, const char* text)
{
    report_line line;
    if (prefix != nullptr && prefix[0] != '\0') {
        append_name(line, prefix);
        append(line, ": ", 2);
    }
    append(line, text, std::strlen(text));
    append(line, "\n", 1);
    flush(line);
}

}  // namespace quorvel
