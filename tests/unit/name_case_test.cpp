// Letter case in file names: the upper-case mapping and names compared as file systems that
// ignore case compare them.
#include "core/name_case.h"

#include <gtest/gtest.h>

#include <string_view>

namespace quorvel {
namespace {

TEST(NameCase, UpperCaseOfLettersInSeveralScripts)
{
    struct mapping {
        char32_t from;
        char32_t to;
    };
    const mapping cases[] = {
        {U'a', U'A'}, {U'z', U'Z'}, {U'A', U'A'}, {U'1', U'1'}, {U'.', U'.'},
        {U'ä', U'Ä'}, {U'õ', U'Õ'}, {U'ÿ', U'Ÿ'}, {U'š', U'Š'}, {U'ž', U'Ž'}, {U'ı', U'I'},
        {U'ß', U'ß'},                                    // no single upper-case letter
        {U'α', U'Α'}, {U'ω', U'Ω'}, {U'ς', U'Σ'}, {U'ά', U'Ά'}, {U'ᾳ', U'ᾼ'},
        {U'ж', U'Ж'}, {U'ё', U'Ё'}, {U'ѡ', U'Ѡ'}, {U'ӏ', U'Ӏ'},
        {U'ա', U'Ա'}, {U'ａ', U'Ａ'}, {U'ⓐ', U'Ⓐ'},
        {U'単', U'単'},
        {U'𐐨', U'𐐨'},                                   // beyond U+FFFF: as exFAT, unchanged
    };
    for (const mapping& m : cases) {
        EXPECT_EQ(upper_case(m.from), m.to) << std::hex << static_cast<unsigned>(m.from);
    }
}

TEST(NameCase, NamesComparedAsAFileSystemThatIgnoresCase)
{
    struct comparison {
        std::string_view a;
        std::string_view b;
        bool same;
    };
    const comparison cases[] = {
        {"notes.wrd", "NOTES.WRD", true},
        {"Notes.Wrd", "nOTES.wRD", true},
        {"ä.wrd", "Ä.WRD", true},
        {"Sõnad.wrd", "SÕNAD.wrd", true},
        {"ελληνικά", "ΕΛΛΗΝΙΚΆ", true},
        {"σ", "ς", true},                              // both upper-case to Σ
        {"слова", "СЛОВА", true},
        {"straße", "STRASSE", false},
        {"a.wrd", "b.wrd", false},
        {"a.wrd", "a.wrd2", false},
        {"a.wr", "a.wrd", false},
        {"", "", true},
        {"单", "単", false},
        {"\xff.wrd", "\xff.WRD", true},                  // a stray byte equals itself
        {"\xff", "\xfe", false},
        {"\xc3\xa4", "\xc3", false},                     // a cut character is no letter
        {"\xc3", "\xc3", true},
        {"\xc0\x80", "\x00", false},                     // an overlong NUL is no NUL
    };
    for (const comparison& c : cases) {
        EXPECT_EQ(same_name_ignoring_case(c.a, c.b), c.same) << c.a << " | " << c.b;
        EXPECT_EQ(same_name_ignoring_case(c.b, c.a), c.same) << c.b << " | " << c.a;
    }
}

TEST(NameCase, TheSpellingInCapitalsThatAsksADirectory)
{
    struct spelling {
        std::string_view name;
        std::string_view upper;  // empty: no other spelling
    };
    const spelling cases[] = {
        {"notes.wrd", "NOTES.WRD"},
        {"Sõnad.wrd", "SÕNAD.WRD"},
        {"ȿ.wrd", "Ȿ.WRD"},                              // two bytes become three
        {"ı.wrd", "I.WRD"},                              // two bytes become one
        {"\xff\xc3.wrd", "\xff\xc3.WRD"},                // bytes that are no UTF-8 stay
        {"𐐨.wrd", "𐐨.WRD"},                              // beyond U+FFFF: unchanged
        {"NOTES.TXT", ""},
        {"", ""},
    };
    for (const spelling& c : cases) {
        char upper[3 * 16 / 2 + 1];
        bool other = write_upper_case(c.name, upper);
        EXPECT_EQ(other, !c.upper.empty()) << c.name;
        if (other) {
            EXPECT_EQ(std::string_view(upper), c.upper) << c.name;
        }
    }
    char small[4];
    EXPECT_FALSE(write_upper_case("abcd", small));      // no room for what it may become
}

}  // namespace
}  // namespace quorvel
