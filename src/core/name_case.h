// Letter case in file names, as file systems that ignore it compare names.
#pragma once

#include <span>
#include <string_view>

namespace quorvel {

// Unicode's simple upper-case mapping of a character of the Basic Multilingual Plane (Latin,
// Greek, Cyrillic, Armenian, Georgian, ...), which is how exFAT's up-case table and NTFS map
// each UTF-16 unit of a name; every other character is returned as it is.
char32_t upper_case(char32_t character);

// Whether the UTF-8 names `a` and `b` are one name to a file system that ignores case: equal
// once every character is upper-cased. Bytes that are no UTF-8 must be equal as they are.
bool same_name_ignoring_case(std::string_view a, std::string_view b);

// Writes `name` upper-cased, NUL-terminated, into `upper`: the spelling that asks a directory
// whether it ignores case. Bytes that are no UTF-8 stay as they are. A character may grow by a
// byte (U+023F to U+2C7E), so `upper` needs room for 3 * name.size() / 2 + 1 bytes; false when
// it has less, or when the spelling is the name itself.
bool write_upper_case(std::string_view name, std::span<char> upper);

}  // namespace quorvel
