// Letter case in file names, as file systems that ignore it compare names, and the spelling a
// directory gives an output's name.
#pragma once

#include "core/output_name.h"

#include <cstddef>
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

// Writes `name` upper-cased, NUL-terminated, into `upper`: the name as a file system that
// ignores case compares it. (Whether a directory ignores case is asked of the volume with ASCII
// letters alone: a volume's own table may fold fewer letters than this one.) Bytes that are no UTF-8 stay as they are. A character may grow by a
// byte (U+023F to U+2C7E), so `upper` needs room for 3 * name.size() / 2 + 1 bytes; false when
// it has less, or when the spelling is the name itself.
bool write_upper_case(std::string_view name, std::span<char> upper);

// How a directory spells the output's name, learnt from its entries, which a host feeds to
// choose_spelling one at a time (from readdir or FindFirstFileW), on a file system that may
// ignore case. `output` is the output's name as asked for; `input`, where not empty, the input's
// name in the same directory.
struct spelling_choice {
    std::string_view output;
    std::string_view input;
    bool output_entry = false;  // an entry spelt exactly as `output`
    bool input_entry = false;   // an entry spelt exactly as `input`
    std::size_t spelt_otherwise = 0;  // entries that are `output` in another spelling
    // The last of those, as the directory spells it.
    char entry[name_buffer_size] = {};
};

// Takes one entry of the directory into the choice.
void choose_spelling(spelling_choice& choice, std::string_view entry);

// The spelling under which the output takes the old output's place: the one entry spelt
// otherwise where the directory has no entry spelt as asked, else the name as asked.
std::string_view chosen_spelling(const spelling_choice& choice);

// Whether the input and the output, names equal but for letter case, have an entry each: then
// they are two files, else one file under two spellings.
bool both_spellings_present(const spelling_choice& choice);

}  // namespace quorvel
