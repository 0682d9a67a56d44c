// Letter case in file names, as file systems that ignore it compare names.
#pragma once

#include <string_view>

namespace quorvel {

// Unicode's simple upper-case mapping of a character of the Basic Multilingual Plane (Latin,
// Greek, Cyrillic, Armenian, Georgian, ...), which is how exFAT's up-case table and NTFS map
// each UTF-16 unit of a name; every other character is returned as it is.
char32_t upper_case(char32_t character);

// Whether the UTF-8 names `a` and `b` are one name to a file system that ignores case: equal
// once every character is upper-cased. Bytes that are no UTF-8 must be equal as they are.
bool same_name_ignoring_case(std::string_view a, std::string_view b);

}  // namespace quorvel
