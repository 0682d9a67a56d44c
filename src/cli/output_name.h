// Output naming: NAME.ext becomes NAME.wrd.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace quorvel {

// The longest file name, argument or output name, that quorvel accepts, in bytes.
constexpr std::size_t max_name_length = 260;
constexpr std::size_t name_buffer_size = max_name_length + 1;

// Writes the output name for `argument` into `name`, NUL-terminated: the argument with
// everything from the last dot of its last path component cut, and ".wrd" appended. Both '/'
// and '\\' end a directory. Returns false, with `name` left an empty string, when the
// argument or the output name is longer than max_name_length.
bool make_output_name(std::string_view argument, std::span<char, name_buffer_size> name);

}  // namespace quorvel
