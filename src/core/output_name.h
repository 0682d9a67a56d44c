// Output naming: NAME.ext becomes NAME.wrd.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace quorvel {

// What the length of a name counts: bytes, or (on Windows, whose names are UTF-16) the UTF-16
// code units of the UTF-8 name: one for every character, two for one beyond U+FFFF.
enum class name_unit { bytes, utf16 };

// The longest file name, argument or output name, that quorvel accepts, in name units.
constexpr std::size_t max_name_length = 260;
// A UTF-16 unit takes at most three bytes of UTF-8, so this holds every name that fits.
constexpr std::size_t max_name_bytes = 3 * max_name_length;
constexpr std::size_t name_buffer_size = max_name_bytes + 1;

// The length of `name` in `unit`s.
std::size_t name_length(std::string_view name, name_unit unit);

// Writes the output name for `argument` into `name`, NUL-terminated: the argument with
// everything from the last dot of its last path component cut, and ".wrd" appended. Both '/'
// and '\\' end a directory. Returns false, with `name` left an empty string, when the
// argument or the output name is longer than max_name_length `unit`s or max_name_bytes bytes.
bool make_output_name(std::string_view argument, std::span<char, name_buffer_size> name,
                      name_unit unit = name_unit::bytes);

// Whether the argument's extension is "wrd" in some mix of letter case ("NOTES.WRD",
// "notes.Wrd", "notes.wrd"): then its output name differs from the argument at most in letter
// case, and on a file system that ignores case the two are one file.
bool has_output_extension_in_any_case(std::string_view argument);

// The names of the new files that take an output's place: a hidden prefix, then the hex digits
// of random bytes that the host draws from the system's random source, so that nobody can guess
// a name beforehand; a name that is taken costs one more attempt, up to temporary_name_attempts.
// No output name can be one: it would end in ".wrd".
constexpr std::string_view temporary_prefix = ".quorvel-";
constexpr std::size_t temporary_random_bytes = 8;
constexpr int temporary_name_attempts = 100;
constexpr std::size_t temporary_name_size = temporary_prefix.size() + 2 * temporary_random_bytes + 1;

// Writes the temporary name made of `random` into `name`, NUL-terminated.
void make_temporary_name(std::span<const unsigned char, temporary_random_bytes> random,
                         std::span<char, temporary_name_size> name);

// Whether `name` is one that make_temporary_name makes: how a later run finds what a killed
// run left.
bool is_temporary_name(std::string_view name);

}  // namespace quorvel
