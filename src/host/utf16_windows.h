// Names between Windows and the rest of quorvel: the system's UTF-16 as UTF-8, and back. A
// lone surrogate, which UTF-16 names may hold and UTF-8 cannot, takes the three-byte form its
// value would have (as in WTF-8), so that every name comes back exactly as it was.
#pragma once

#include <cstddef>

namespace host {

// The number of bytes `text` takes as UTF-8, without a terminating NUL.
std::size_t utf8_length(const wchar_t* text);

// Writes `text` as UTF-8 from `out` on, without a terminating NUL; returns the end.
char* to_utf8(const wchar_t* text, char* out);

// Writes the NUL-terminated UTF-8 `name` as a NUL-terminated UTF-16 name into `out`, which has
// room for `capacity` units. Returns 0, or the error number: ENAMETOOLONG when it does not
// fit, EINVAL for bytes that are no UTF-8 (or a surrogate pair, each half in three bytes).
int to_utf16_name(const char* name, wchar_t* out, std::size_t capacity);

// Decodes one character of UTF-8 from `bytes` (`left` of them, at least 1). Returns the number
// of bytes it took, or 0 when they are no UTF-8.
std::size_t decode_utf8(const unsigned char* bytes, std::size_t left, char32_t* character);

// Puts `character` into `out` as one or two UTF-16 units; returns how many.
std::size_t put_utf16(char32_t character, wchar_t* out);

}  // namespace host
