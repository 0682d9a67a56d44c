// Output naming: the table of names and the length limit.
#include "core/output_name.h"
#include "core/name_case.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {
namespace {

// Checks the output-name helpers against fixed tables: make_output_name puts ".wrd" in place of
// the last extension of the final path component, or adds it when there is none.
// has_output_extension_in_any_case spots that extension in any letter case, and name_length counts
// a name in bytes or UTF-16 units against max_name_length. Buffer tests pass a span over the front
// of a larger '#'-filled array, so any byte written past the span changes a guard. Spelling tests
// feed directory entries one at a time into a spelling_choice before reading it, and
// temporary-name tests tie is_temporary_name to make_temporary_name's format.
struct naming_case {
    std::string argument;
    std::string expected;
};

// Only a dot after the last '/' or '\\' starts an extension, so "dir.d/sub.x/file.tar.gz" keeps
// "file.tar". A leading dot counts too, which turns ".profile" into ".wrd".
const naming_case naming_cases[] = {
    {"notes.txt", "notes.wrd"},
    {"a.b.c", "a.b.wrd"},
    {"README", "README.wrd"},
    {"x.", "x.wrd"},
    {".profile", ".wrd"},
    {"src.bak\\text", "src.bak\\text.wrd"},
    {"..\\text", "..\\text.wrd"},
    {"C:notes.txt", "C:notes.wrd"},
    {"src.bak/text", "src.bak/text.wrd"},
    {"./notes", "./notes.wrd"},
    {"../text", "../text.wrd"},
    {"dir.d/sub.x/file.tar.gz", "dir.d/sub.x/file.tar.wrd"},
    {"mixed.d\\sub/x.txt", "mixed.d\\sub/x.wrd"},
    {"words.wrd", "words.wrd"},
    {"", ".wrd"},
};

TEST(OutputName, NamingTable)
{
    for (const naming_case& c : naming_cases) {
        std::array<char, name_buffer_size> name;
        // ASSERT rather than EXPECT: after a refusal the buffer holds no name worth comparing, so
        // the loop stops there.
        ASSERT_TRUE(make_output_name(c.argument, name)) << c.argument;
        EXPECT_EQ(std::string(name.data()), c.expected) << c.argument;
    }
}

TEST(OutputName, ExtensionWrdInAnyCase)
{
    struct case_variant {
        const char* argument;
        bool any_case;
    };
    // Only the three ASCII letters match in either case; a multi-byte sequence standing where a
    // letter should be does not. The dot must start the last part of the final component, which is
    // why "NOTES.WRD/x", "a.WRD.txt" and a bare "WRD" fail.
    const case_variant cases[] = {
        {"NOTES.WRD", true},
        {"notes.Wrd", true},
        {"notes.wrd", true},
        {"dir/BOOK.wRd", true},
        {"dir\\x.WRD", true},
        {".WRD", true},
        {"dir.txt/notes.wRd", true},
        {"notes.txt", false},
        {"notes.wrdx", false},
        {"notes.wr", false},
        {"NOTES.WRD/x", false},
        {"WRD", false},
        {"wrd", false},
        {"a.WRD.txt", false},
        {"notes.\xc5\xb5rd", false},
        {"notes.wr\xc3\xb0", false},
        {"", false},
    };
    for (const case_variant& c : cases) {
        EXPECT_EQ(has_output_extension_in_any_case(c.argument), c.any_case) << c.argument;
    }
}

// Builds multi-byte inputs: each "単" is three UTF-8 bytes, so repeated("単", 256) is 768 bytes but
// 256 UTF-16 units.
std::string repeated(std::string_view text, std::size_t count)
{
    std::string result;
    for (std::size_t i = 0; i < count; ++i) result += text;
    return result;
}

TEST(OutputName, Utf16UnitsCountCharactersAndPairs)
{
    EXPECT_EQ(name_length("abc", name_unit::utf16), 3u);
    EXPECT_EQ(name_length("õäöüšž", name_unit::utf16), 6u);  // two bytes each
    EXPECT_EQ(name_length("単語", name_unit::utf16), 2u);    // three bytes each
    EXPECT_EQ(name_length("𝄞", name_unit::utf16), 2u);       // four bytes, a surrogate pair
    EXPECT_EQ(name_length("\xED\xA0\x80", name_unit::utf16), 1u);  // a lone surrogate
    EXPECT_EQ(name_length("単語", name_unit::bytes), 6u);
}

// The limit of 260 applies to the argument and to the output name made from it, counted in
// bytes (Linux) or in UTF-16 units (Windows). A refused name leaves the buffer empty, and
// nothing is ever written past it.
TEST(OutputName, LengthLimitAppliesToArgumentAndOutputName)
{
    using enum name_unit;
    struct limit_case {
        std::string argument;
        name_unit unit;
        bool accepted;
    };
    const limit_case cases[] = {
        {std::string(256, 'n') + ".txt", bytes, true},   // 260 bytes in, 260 out
        {std::string(255, 'n') + ".c", bytes, true},     // 257 in, 259 out
        {std::string(256, 'n') + ".", bytes, true},      // 257 in, 260 out
        {std::string(257, 'n'), bytes, false},           // fits, but its output name is 261
        {std::string(257, 'n') + ".txt", bytes, false},  // 261 in
        {std::string(260, 'n'), bytes, false},           // 260 in, 264 out
        {std::string(4096, 'n') + ".txt", bytes, false},
        {repeated("単", 256) + ".txt", bytes, false},     // 772 bytes
        {repeated("単", 256) + ".txt", utf16, true},      // 260 units, 772 bytes
        {repeated("単", 257) + ".txt", utf16, false},     // 261 units
        {repeated("単", 256) + ".", utf16, true},         // output 260 units
        {repeated("単", 257), utf16, false},              // 257 units, output 261
        {repeated("𝄞", 128) + ".txt", utf16, true},      // 260 units in pairs
        {repeated("𝄞", 128) + "õ.txt", utf16, false},    // 261
        {repeated("\xED\xA0\x80", 260), utf16, false},  // 260 units, 264 out
        {std::string(260, 'n'), utf16, false},
        {std::string(256, 'n') + ".txt", utf16, true},
        // Bytes that are no UTF-8 count no units: 2 units, but the output would be 782 bytes,
        // more than the buffer holds.
        {std::string("\xF3") + std::string(777, '\x8A'), utf16, false},
    };
    for (const limit_case& c : cases) {
        const std::string context = std::to_string(c.argument.size()) + " bytes, counted in " +
                                    (c.unit == bytes ? "bytes" : "UTF-16 units");
        // Eight guard bytes sit past the span; the loop at the end of each case checks that every
        // one is still '#'.
        std::array<char, name_buffer_size + 8> guarded;
        guarded.fill('#');
        std::span<char, name_buffer_size> name(guarded.data(), name_buffer_size);
        EXPECT_EQ(make_output_name(c.argument, name, c.unit), c.accepted) << context;
        if (c.accepted) {
            // The made name is measured in the same unit the call used, so a UTF-16 limit is
            // checked in units, not bytes.
            EXPECT_LE(name_length(name.data(), c.unit), max_name_length) << context;
            std::string_view argument = c.argument;
            // The expected name is the argument up to its last '.' plus ".wrd". For a dotless
            // argument rfind gives npos and substr keeps everything, so 256 'n' + "." becomes 256
            // 'n' + ".wrd", 260 bytes.
            EXPECT_EQ(std::string(name.data()), std::string(argument.substr(0, argument.rfind('.'))) + ".wrd")
                << context;
        } else {
            EXPECT_EQ(name[0], '\0') << context;
        }
        for (std::size_t i = name_buffer_size; i < guarded.size(); ++i) EXPECT_EQ(guarded[i], '#') << context;
    }
}

// The directory's entries, fed one at a time, and what they tell of the output's spelling.
TEST(OutputName, SpellingChosenFromTheDirectorysEntries)
{
    struct choice_case {
        const char* what;
        std::string_view output;
        std::string_view input;
        std::vector<std::string_view> entries;
        std::string_view chosen;
        bool both_present;
    };
    // An entry spelt exactly as asked always wins. A single entry differing only in case is
    // adopted, while two such entries, or none, leave the asked spelling. With an input name, an
    // entry matching only the input is taken as the output, and both_spellings_present needs input
    // and output each as its own entry. The six-byte entry with a trailing NUL differs in length,
    // so it matches nothing.
    const choice_case cases[] = {
        {"entry spelt as asked", "b.wrd", "", {".", "..", "b.wrd", "a.txt"}, "b.wrd", false},
        {"the one entry spelt otherwise", "b.wrd", "", {"a.txt", "B.WRD"}, "B.WRD", false},
        {"spelt otherwise in another script", "sõna.wrd", "", {"SÕNA.wrd"}, "SÕNA.wrd", false},
        {"two entries spelt otherwise", "b.wrd", "", {"B.WRD", "B.wrd"}, "b.wrd", false},
        {"asked and otherwise both there", "b.wrd", "", {"B.WRD", "b.wrd"}, "b.wrd", false},
        {"no entry at all", "b.wrd", "", {"a.wrd", "bb.wrd"}, "b.wrd", false},
        {"input and output each an entry", "N.wrd", "N.WRD", {"N.WRD", "N.wrd"}, "N.wrd", true},
        {"output found only as the input", "N.wrd", "N.WRD", {"N.WRD"}, "N.WRD", false},
        {"output found only under its own", "N.wrd", "N.WRD", {"N.wrd"}, "N.wrd", false},
        {"an entry longer by a NUL", "b.wrd", "", {std::string_view("B.WRD\0", 6)}, "b.wrd", false},
    };
    for (const choice_case& c : cases) {
        spelling_choice choice{c.output, c.input};
        for (std::string_view entry : c.entries) choose_spelling(choice, entry);
        EXPECT_EQ(chosen_spelling(choice), c.chosen) << c.what;
        EXPECT_EQ(both_spellings_present(choice), c.both_present) << c.what;
    }
}

TEST(OutputName, TemporaryNamesAreHiddenHexOfTheRandomBytes)
{
    // Edge values 0x00, 0x7f, 0x80 and 0xff each become two lower-case hex digits, in order, after
    // ".quorvel-".
    const unsigned char random[temporary_random_bytes] = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xcd, 0xef, 0xff};
    std::array<char, temporary_name_size + 4> guarded;
    guarded.fill('#');
    // std::string(guarded.data()) reads to the first NUL, so the check also requires the name to
    // end inside the span rather than running into the '#' guard.
    make_temporary_name(random, std::span<char, temporary_name_size>(guarded.data(), temporary_name_size));
    EXPECT_EQ(std::string(guarded.data()), ".quorvel-00017f80abcdefff");
    for (std::size_t i = temporary_name_size; i < guarded.size(); ++i) EXPECT_EQ(guarded[i], '#');
}

// What a later run takes for a killed run's leftover: exactly the names make_temporary_name makes.
TEST(OutputName, LeftoversAreFoundByTheTemporaryNameAlone)
{
    struct row {
        std::string_view name;
        bool temporary;
    };
    // Only ".quorvel-" followed by exactly sixteen lower-case hex digits is taken. One digit too
    // few or too many, a missing leading dot, a non-hex 'g' or any suffix refuses the name.
    const row rows[] = {
        {".quorvel-00017f80abcdefff", true},   {".quorvel-0123456789abcdef", true},
        {".quorvel-00017F80ABCDEFFF", false},  // capitals: never made
        {".quorvel-00017f80abcdeff", false},   {".quorvel-00017f80abcdefff0", false},
        {"quorvel-00017f80abcdefff", false},   {".quorvel-00017f80abcdefgg", false},
        {".quorvel-", false},                  {"", false},
        {".quorvel-00017f80abcdef.wrd", false},
    };
    for (const row& r : rows) EXPECT_EQ(is_temporary_name(r.name), r.temporary) << r.name;
}

}  // namespace
}  // namespace quorvel
