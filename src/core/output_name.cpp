// Output naming: NAME.ext becomes NAME.wrd.
#include "core/output_name.h"

#include "core/name_case.h"

#include <algorithm>

namespace quorvel {
namespace {

constexpr std::string_view output_extension = ".wrd";

// The length of the argument without its extension. The search for the dot starts after the
// last directory separator, so a dot in a directory name ("src.bak/text") is never taken
// for the start of an extension.
std::size_t stem_length(std::string_view argument)
{
    std::size_t last_separator = argument.find_last_of("/\\");
    std::size_t component_start = last_separator == std::string_view::npos ? 0 : last_separator + 1;
    std::size_t dot = argument.rfind('.');
    if (dot == std::string_view::npos || dot < component_start) return argument.size();
    return dot;
}

}  // namespace

std::size_t name_length(std::string_view name, name_unit unit)
{
    if (unit == name_unit::bytes) return name.size();
    // Every byte that starts a UTF-8 sequence is a unit; a four-byte sequence is a pair.
    std::size_t units = 0;
    for (char c : name) {
        auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) != 0x80) ++units;
        if (byte >= 0xF0) ++units;
    }
    return units;
}

bool make_output_name(std::string_view argument, std::span<char, name_buffer_size> name, name_unit unit)
{
    name[0] = '\0';
    if (argument.size() > max_name_bytes || name_length(argument, unit) > max_name_length) return false;
    std::size_t stem = stem_length(argument);
    // Bytes that are no UTF-8 count no units, so the bytes are bounded as well: the buffer
    // holds max_name_bytes and the NUL.
    if (stem + output_extension.size() > max_name_bytes ||
        name_length(argument.substr(0, stem), unit) + output_extension.size() > max_name_length)
        return false;
    char* end = std::copy_n(argument.data(), stem, name.data());
    end = std::copy(output_extension.begin(), output_extension.end(), end);
    *end = '\0';
    return true;
}

bool has_output_extension_in_any_case(std::string_view argument)
{
    return same_name_ignoring_case(argument.substr(stem_length(argument)), output_extension);
}

void make_temporary_name(std::span<const unsigned char, temporary_random_bytes> random,
                         std::span<char, temporary_name_size> name)
{
    static constexpr char digits[] = "0123456789abcdef";
    char* next = std::copy(temporary_prefix.begin(), temporary_prefix.end(), name.data());
    for (unsigned char byte : random) {
        *next++ = digits[byte >> 4];
        *next++ = digits[byte & 0x0f];
    }
    *next = '\0';
}

bool is_temporary_name(std::string_view name)
{
    if (name.size() != temporary_name_size - 1 || !name.starts_with(temporary_prefix)) return false;
    return std::all_of(name.begin() + temporary_prefix.size(), name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace quorvel
