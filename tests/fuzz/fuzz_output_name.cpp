// Fuzzing output naming: any argument bytes at all, checked against the length limit, the
// buffer's bounds and the naming rules stated as properties of the result.
#include "core/output_name.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

namespace {

using quorvel::max_name_length;
using quorvel::name_buffer_size;

constexpr std::size_t guard_size = 64;
constexpr unsigned char guard_byte = 0xA5;
constexpr std::string_view extension = ".wrd";

[[noreturn]] void fail(std::string_view argument, const char* what)
{
    std::fprintf(stderr, "argument of %zu bytes: %s\n", argument.size(), what);
    std::abort();
}

// The naming rules as properties of a name that was made: it ends in ".wrd"; the rest is a
// start of the argument that keeps every directory; and it was cut at a dot of the last
// path component with no dot after it, or, when that component has no dot, not cut at all.
void check_rules(std::string_view argument, std::string_view name)
{
    if (name.size() < extension.size() || name.substr(name.size() - extension.size()) != extension) {
        fail(argument, "name does not end in .wrd");
    }
    std::string_view stem = name.substr(0, name.size() - extension.size());
    if (argument.substr(0, stem.size()) != stem) fail(argument, "name is not the argument's start");

    std::size_t separator = argument.find_last_of("/\\");
    std::size_t component_start = separator == std::string_view::npos ? 0 : separator + 1;
    if (stem.size() < component_start) fail(argument, "directory part not kept whole");

    std::string_view component = argument.substr(component_start);
    bool has_dot = component.find('.') != std::string_view::npos;
    if (!has_dot) {
        if (stem.size() != argument.size()) fail(argument, "a name without a dot lost bytes");
        return;
    }
    if (argument[stem.size()] != '.') fail(argument, "not cut at a dot");
    if (argument.find('.', stem.size() + 1) != std::string_view::npos) fail(argument, "not cut at the last dot");
}

// The length the rules give the output name, for deciding whether it fits at all.
std::size_t expected_name_length(std::string_view argument)
{
    std::size_t separator = argument.find_last_of("/\\");
    std::size_t component_start = separator == std::string_view::npos ? 0 : separator + 1;
    std::size_t dot = argument.rfind('.');
    bool has_extension = dot != std::string_view::npos && dot >= component_start;
    return (has_extension ? dot : argument.size()) + extension.size();
}

// Makes the name for `argument` with the length counted in `unit`s and checks it.
void check_naming(std::string_view argument, quorvel::name_unit unit)
{
    // The name buffer is followed by guard bytes inside one allocation (AddressSanitizer
    // watches the end of the allocation, the guard bytes the end of the span), and starts
    // dirty, so that a name not written in full shows.
    auto block = std::make_unique<char[]>(name_buffer_size + guard_size);
    std::memset(block.get(), guard_byte, name_buffer_size + guard_size);
    std::span<char, name_buffer_size> buffer(block.get(), name_buffer_size);

    bool made = quorvel::make_output_name(argument, buffer, unit);

    for (std::size_t i = name_buffer_size; i < name_buffer_size + guard_size; ++i) {
        if (static_cast<unsigned char>(block[i]) != guard_byte) fail(argument, "written past the buffer");
    }
    std::size_t output_bytes = expected_name_length(argument);
    std::string_view stem = argument.substr(0, output_bytes - extension.size());
    bool fits = argument.size() <= quorvel::max_name_bytes &&
                quorvel::name_length(argument, unit) <= max_name_length &&
                quorvel::name_length(stem, unit) + extension.size() <= max_name_length;
    if (made != fits) fail(argument, made ? "an over-long name was accepted" : "a name that fits was refused");
    if (!made) {
        if (buffer[0] != '\0') fail(argument, "a refused name is not left empty");
        return;
    }
    auto end = static_cast<const char*>(std::memchr(buffer.data(), '\0', buffer.size()));
    if (end == nullptr) fail(argument, "name not terminated inside the buffer");
    std::string_view name(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
    if (name.size() != output_bytes) fail(argument, "name of the wrong length");
    if (quorvel::name_length(name, unit) > max_name_length) fail(argument, "name longer than the limit");
    check_rules(argument, name);
}

}  // namespace

// Both ways of counting a name's length: bytes (Linux) and UTF-16 units of UTF-8 (Windows),
// the latter also over bytes that are no UTF-8 at all.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // An argument arrives as a C string, so it ends at its first NUL, as it does here.
    auto text = reinterpret_cast<const char*>(data);
    auto nul = static_cast<const char*>(std::memchr(text, '\0', size));
    std::string_view argument(text, nul == nullptr ? size : static_cast<std::size_t>(nul - text));
    check_naming(argument, quorvel::name_unit::bytes);
    check_naming(argument, quorvel::name_unit::utf16);
    return 0;
}
