// Fuzzing output naming: any argument bytes at all, checked against the length limit, the
// buffer's bounds and an oracle of the naming rules.
#include "core/name_case.h"
#include "core/output_name.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace {

using quorvel::max_name_length;
using quorvel::name_buffer_size;

constexpr std::size_t guard_size = 64;
constexpr unsigned char guard_byte = 0xA5;

[[noreturn]] void fail(std::string_view argument, const char* what)
{
    std::fprintf(stderr, "argument of %zu bytes: %s\n", argument.size(), what);
    std::abort();
}

// The output name the rules give, found another way than the code under test: walk back from
// the end of the argument, one byte at a time, until a dot (cut there), or a directory
// separator or the start (keep everything).
std::string expected_output_name(std::string_view argument)
{
    std::size_t keep = argument.size();
    for (std::size_t i = argument.size(); i > 0; --i) {
        char c = argument[i - 1];
        if (c == '/' || c == '\\') break;
        if (c == '.') {
            keep = i - 1;
            break;
        }
    }
    return std::string(argument.substr(0, keep)) + ".wrd";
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
    const std::string expected = expected_output_name(argument);
    bool fits = argument.size() <= quorvel::max_name_bytes && expected.size() <= quorvel::max_name_bytes &&
                quorvel::name_length(argument, unit) <= max_name_length &&
                quorvel::name_length(expected, unit) <= max_name_length;
    if (made != fits) fail(argument, made ? "an over-long name was accepted" : "a name that fits was refused");
    if (!made) {
        if (buffer[0] != '\0') fail(argument, "a refused name is not left empty");
        return;
    }
    auto end = static_cast<const char*>(std::memchr(buffer.data(), '\0', buffer.size()));
    if (end == nullptr) fail(argument, "name not terminated inside the buffer");
    std::string_view name(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
    if (name != expected) fail(argument, "not the name the rules give");
}

// The name in capitals that asks a directory whether it ignores case: within its room (exactly
// the room the rule asks for, in an allocation of its own), terminated, and the same name to a
// file system that ignores case; and the spelling chooser fed the name, its capitals and the
// name again: the name itself is chosen, and it is no pair of two entries.
void check_spellings(std::string_view name)
{
    std::size_t room = 3 * name.size() / 2 + 1;
    auto upper = std::make_unique<char[]>(room);
    bool other = quorvel::write_upper_case(name, std::span<char>(upper.get(), room));
    auto end = static_cast<const char*>(std::memchr(upper.get(), '\0', room));
    if (end == nullptr) fail(name, "capitals not terminated inside their room");
    std::string_view capitals(upper.get(), static_cast<std::size_t>(end - upper.get()));
    if (other != (capitals != name)) fail(name, "capitals said to differ when they do not, or the other way");
    if (!quorvel::same_name_ignoring_case(capitals, name)) fail(name, "capitals that are another name");
    quorvel::spelling_choice choice{name, capitals};
    for (std::string_view entry : {capitals, name, capitals}) quorvel::choose_spelling(choice, entry);
    if (quorvel::chosen_spelling(choice) != name) fail(name, "an entry spelt as asked not chosen");
    if (quorvel::both_spellings_present(choice) != other) fail(name, "two entries not told");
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
    if (argument.size() <= quorvel::max_name_bytes) check_spellings(argument);
    return 0;
}
