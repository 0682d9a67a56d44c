// Names and messages on Windows: UTF-8 to UTF-16 and back, a character at a time.
#include "host/utf16_windows.h"

#include <cerrno>

namespace host {
namespace {

bool is_high_surrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The next character of UTF-16 `text` (a pair of surrogates is one); `*units` gets how many
// units it took.
char32_t next_character(const wchar_t* text, std::size_t* units)
{
    char32_t first = static_cast<char16_t>(text[0]);
    char32_t second = first == 0 ? 0 : static_cast<char16_t>(text[1]);
    if (is_high_surrogate(first) && is_low_surrogate(second)) {
        *units = 2;
        return 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00);
    }
    *units = 1;
    return first;
}

std::size_t encoded_length(char32_t character)
{
    if (character < 0x80) return 1;
    if (character < 0x800) return 2;
    if (character < 0x10000) return 3;
    return 4;
}

}  // namespace

std::size_t utf8_length(const wchar_t* text)
{
    std::size_t length = 0;
    for (std::size_t units = 0; *text != 0; text += units) length += encoded_length(next_character(text, &units));
    return length;
}

char* to_utf8(const wchar_t* text, char* out)
{
    std::size_t units = 0;
    for (; *text != 0; text += units) {
        char32_t character = next_character(text, &units);
        std::size_t length = encoded_length(character);
        if (length == 1) {
            *out++ = static_cast<char>(character);
            continue;
        }
        static constexpr unsigned char lead_bits[] = {0, 0, 0xC0, 0xE0, 0xF0};
        for (std::size_t i = length - 1; i > 0; --i) {
            out[i] = static_cast<char>(0x80 | (character & 0x3F));
            character >>= 6;
        }
        out[0] = static_cast<char>(lead_bits[length] | character);
        out += length;
    }
    return out;
}

// Three-byte forms of surrogates are taken, as to_utf8 writes lone ones that way; overlong
// forms and values past U+10FFFF are not.
std::size_t decode_utf8(const unsigned char* bytes, std::size_t left, char32_t* character)
{
    unsigned char lead = bytes[0];
    std::size_t length = lead < 0x80 ? 1 : lead < 0xC2 ? 0 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF5 ? 4 : 0;
    if (length == 0 || length > left) return 0;
    if (length == 1) {
        *character = lead;
        return 1;
    }
    char32_t value = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if (!is_continuation(bytes[i])) return 0;
        value = (value << 6) | (bytes[i] & 0x3F);
    }
    static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < smallest[length] || value > 0x10FFFF) return 0;
    *character = value;
    return length;
}

std::size_t put_utf16(char32_t character, wchar_t* out)
{
    if (character < 0x10000) {
        out[0] = static_cast<wchar_t>(character);
        return 1;
    }
    character -= 0x10000;
    out[0] = static_cast<wchar_t>(0xD800 + (character >> 10));
    out[1] = static_cast<wchar_t>(0xDC00 + (character & 0x3FF));
    return 2;
}

// A high surrogate written in three bytes and a low one after it are refused: together they
// would make the UTF-16 of a character that has its own four-byte form, so that two names would
// open one file, and the name would not come back as it was.
int to_utf16_name(const char* name, wchar_t* out, std::size_t capacity)
{
    auto bytes = reinterpret_cast<const unsigned char*>(name);
    std::size_t left = 0;
    while (bytes[left] != 0) ++left;
    std::size_t used = 0;
    char32_t previous = 0;
    while (left > 0) {
        char32_t character = 0;
        std::size_t length = decode_utf8(bytes, left, &character);
        if (length == 0 || (is_high_surrogate(previous) && is_low_surrogate(character))) return EINVAL;
        previous = character;
        std::size_t units = character < 0x10000 ? 1 : 2;
        if (used + units >= capacity) return ENAMETOOLONG;  // its units and the NUL after them
        used += put_utf16(character, out + used);
        bytes += length;
        left -= length;
    }
    out[used] = 0;
    return 0;
}

}  // namespace host
