// Letter case in file names: upper-casing by Unicode's simple mapping, and names compared so.
#include "core/name_case.h"

#include "core/upper_case_table.h"

#include <algorithm>
#include <iterator>

namespace quorvel {
namespace {

// One character of a name: its code point, or for a byte that starts no UTF-8 sequence the
// byte itself, marked so that it never equals a character.
struct name_character {
    char32_t value;
    std::size_t length;
};

constexpr char32_t stray_byte = 0x80000000u;

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Decodes the character at the start of `text` (not empty). Overlong forms, surrogates and
// values past U+10FFFF are no UTF-8: their first byte stands alone.
name_character next_character(std::string_view text)
{
    auto first = static_cast<unsigned char>(text[0]);
    std::size_t length = first < 0x80 ? 1 : first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC2 ? 2 : 0;
    if (length == 1) return {first, 1};
    name_character stray{stray_byte | first, 1};
    if (length == 0 || length > 4 || text.size() < length || first > 0xF4) return stray;
    char32_t value = first & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (!is_continuation(byte)) return stray;
        value = (value << 6) | (byte & 0x3F);
    }
    constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value < 0xE000)) return stray;
    return {value, length};
}

}  // namespace

char32_t upper_case(char32_t character)
{
    using upper_case_table::run;
    const auto& runs = upper_case_table::runs;
    if (character > 0xFFFF) return character;
    auto after = std::upper_bound(std::begin(runs), std::end(runs), character,
                                  [](char32_t c, const run& r) { return c < r.first; });
    if (after == std::begin(runs)) return character;
    const run& r = *std::prev(after);
    if (character > r.last || (character - r.first) % r.step != 0) return character;
    return static_cast<char32_t>(static_cast<std::int32_t>(character) + r.difference);
}

bool same_name_ignoring_case(std::string_view a, std::string_view b)
{
    while (!a.empty() && !b.empty()) {
        name_character x = next_character(a);
        name_character y = next_character(b);
        bool letters = (x.value & stray_byte) == 0 && (y.value & stray_byte) == 0;
        if (letters ? upper_case(x.value) != upper_case(y.value) : x.value != y.value) return false;
        a.remove_prefix(x.length);
        b.remove_prefix(y.length);
    }
    return a.empty() && b.empty();
}

namespace {

// The UTF-8 form of a character of the Basic Multilingual Plane, at `to`; its length.
std::size_t put_utf8(char32_t character, char* to)
{
    if (character < 0x80) {
        to[0] = static_cast<char>(character);
        return 1;
    }
    if (character < 0x800) {
        to[0] = static_cast<char>(0xC0 | (character >> 6));
        to[1] = static_cast<char>(0x80 | (character & 0x3F));
        return 2;
    }
    to[0] = static_cast<char>(0xE0 | (character >> 12));
    to[1] = static_cast<char>(0x80 | ((character >> 6) & 0x3F));
    to[2] = static_cast<char>(0x80 | (character & 0x3F));
    return 3;
}

}  // namespace

bool write_upper_case(std::string_view name, std::span<char> upper)
{
    if (upper.size() < 3 * name.size() / 2 + 1) return false;
    std::string_view rest = name;
    std::size_t used = 0;
    while (!rest.empty()) {
        name_character c = next_character(rest);
        bool letter = (c.value & stray_byte) == 0 && c.value <= 0xFFFF;
        if (letter) {
            used += put_utf8(upper_case(c.value), upper.data() + used);
        } else {
            std::copy_n(rest.data(), c.length, upper.data() + used);
            used += c.length;
        }
        rest.remove_prefix(c.length);
    }
    upper[used] = '\0';
    return std::string_view(upper.data(), used) != name;
}

void choose_spelling(spelling_choice& choice, std::string_view entry)
{
    if (entry == choice.output) {
        choice.output_entry = true;
        return;
    }
    if (!choice.input.empty() && entry == choice.input) choice.input_entry = true;
    if (!same_name_ignoring_case(entry, choice.output) || entry.size() >= sizeof choice.entry) return;
    *std::copy(entry.begin(), entry.end(), choice.entry) = '\0';
    ++choice.spelt_otherwise;
}

std::string_view chosen_spelling(const spelling_choice& choice)
{
    if (choice.output_entry || choice.spelt_otherwise != 1) return choice.output;
    return choice.entry;
}

bool both_spellings_present(const spelling_choice& choice)
{
    return choice.output_entry && choice.input_entry;
}

}  // namespace quorvel
