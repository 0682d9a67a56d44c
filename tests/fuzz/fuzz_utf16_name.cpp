// Fuzzing the Windows host's names between UTF-8 and UTF-16 (src/host/utf16_windows.cpp), which
// turns the bytes of every argument into the UTF-16 name that Windows opens. Any bytes at all,
// and any room for the name: what is taken comes back byte for byte, what fits is taken, nothing
// is written past the room given; and any UTF-16 name at all comes back unit for unit. The code
// is plain C++, so it is fuzzed on Linux, where wchar_t is wider and holds the same units.
#include "host/utf16_windows.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr std::size_t guard_size = 16;
constexpr wchar_t guard_unit = 0x5A5A;

[[noreturn]] void fail(std::size_t bytes, const char* what)
{
    std::fprintf(stderr, "name of %zu bytes: %s\n", bytes, what);
    std::abort();
}

// The UTF-16 units of `name` as to_utf16_name gives them with `capacity` units of room (its
// terminating NUL left out), and what it returned. The room is followed by guard units inside
// one allocation, and starts dirty, so that a write past it or a name left unterminated shows.
std::vector<wchar_t> convert(const std::string& name, std::size_t capacity, int* result)
{
    auto block = std::make_unique<wchar_t[]>(capacity + guard_size);
    for (std::size_t i = 0; i < capacity + guard_size; ++i) block[i] = guard_unit;
    *result = host::to_utf16_name(name.c_str(), block.get(), capacity);
    for (std::size_t i = capacity; i < capacity + guard_size; ++i) {
        if (block[i] != guard_unit) fail(name.size(), "written past the room given");
    }
    std::vector<wchar_t> units;
    if (*result != 0) return units;
    for (std::size_t i = 0;; ++i) {
        if (i == capacity) fail(name.size(), "no terminating NUL within the room given");
        if (block[i] == 0) break;
        units.push_back(block[i]);
    }
    return units;
}

// `units` (no NUL among them) as UTF-8, through utf8_length and to_utf8 into exactly that room.
std::string to_utf8(const std::vector<wchar_t>& units)
{
    std::vector<wchar_t> text(units);
    text.push_back(0);
    std::size_t length = host::utf8_length(text.data());
    auto bytes = std::make_unique<char[]>(length + 1);
    char* end = host::to_utf8(text.data(), bytes.get());
    if (end != bytes.get() + length) fail(length, "to_utf8 wrote other than utf8_length said");
    return std::string(bytes.get(), length);
}

// Bytes to a UTF-16 name: taken whole (0) or refused as no UTF-8 (EINVAL) when the room is
// ample; what is taken comes back as the same bytes; with `capacity` units of room it is taken
// exactly when its units and the NUL fit.
void check_bytes(const std::string& name, std::size_t capacity)
{
    int ample_result = 0;
    std::vector<wchar_t> units = convert(name, name.size() + 1, &ample_result);
    if (ample_result != 0 && ample_result != EINVAL) fail(name.size(), "refused with ample room");
    if (ample_result == 0 && to_utf8(units) != name) fail(name.size(), "does not come back as it was");

    int result = 0;
    std::vector<wchar_t> fitted = convert(name, capacity, &result);
    if (ample_result == EINVAL) {
        if (result != EINVAL && result != ENAMETOOLONG) fail(name.size(), "no UTF-8, yet not refused");
        return;
    }
    bool fits = units.size() + 1 <= capacity;
    if (fits ? result != 0 || fitted != units : result != ENAMETOOLONG) {
        fail(name.size(), fits ? "fits, yet not taken as with ample room" : "does not fit, yet not ENAMETOOLONG");
    }
}

// Any UTF-16 name (units other than NUL; lone surrogates included) comes back from its UTF-8
// unit for unit.
void check_units(const std::uint8_t* data, std::size_t size)
{
    std::vector<wchar_t> units;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        auto unit = static_cast<wchar_t>(data[i] | data[i + 1] << 8);
        if (unit != 0) units.push_back(unit);
    }
    std::string name = to_utf8(units);
    if (name.find('\0') != std::string::npos) fail(name.size(), "a NUL in the UTF-8 of a name without one");
    int result = 0;
    if (convert(name, units.size() + 1, &result) != units || result != 0) {
        fail(name.size(), "a UTF-16 name does not come back unit for unit");
    }
}

}  // namespace

// The first two bytes choose the room, in units; the rest is the name's bytes (up to a NUL, as
// an argument ends there) and, read two at a time, a UTF-16 name.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) return 0;
    std::size_t capacity = 1 + static_cast<std::size_t>(data[0] | data[1] << 8) % size;
    const auto* rest = reinterpret_cast<const char*>(data + 2);
    std::string name(rest, strnlen(rest, size - 2));
    check_bytes(name, capacity);
    check_units(data + 2, size - 2);
    return 0;
}
