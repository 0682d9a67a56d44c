// The conversion kernel: a table of cases, each fed whole and in every split into chunks.
#include "convert/convert.h"
#include "test_text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {
namespace {

using namespace std::string_literals;
using test::visible;

// Converts `input` cut into chunks at the given ends (ascending, the last one the length).
std::string convert_in_chunks(std::string_view input, const std::vector<std::size_t>& chunk_ends)
{
    chunk_state state;
    std::string result;
    std::size_t begin = 0;
    for (std::size_t end : chunk_ends) {
        std::size_t length = end - begin;
        std::vector<unsigned char> output(max_output_length(length));
        auto data = reinterpret_cast<const unsigned char*>(input.data()) + begin;
        std::size_t produced = convert_chunk_scalar(state, data, length, output.data());
        EXPECT_LE(produced, max_output_length(length));
        result.append(reinterpret_cast<const char*>(output.data()), produced);
        begin = end;
    }
    return result;
}

std::string convert_whole(std::string_view input) { return convert_in_chunks(input, {input.size()}); }

bool matches(std::string_view input, const std::vector<std::size_t>& ends, std::string_view expected,
             const std::string& name)
{
    std::string got = convert_in_chunks(input, ends);
    if (got == expected) return true;
    std::string cut_at;
    for (std::size_t end : ends) {
        cut_at += ' ';
        cut_at += std::to_string(end);
    }
    ADD_FAILURE() << name << ": chunks ending at" << cut_at << "\n  expected " << visible(expected)
                  << "\n  got      " << visible(got);
    return false;
}

// Every way of cutting an input of up to 16 bytes into chunks, empty chunks included: a bit of
// `cuts` set means a chunk ends after that many bytes. Longer inputs get every cut into up to
// three chunks, which still puts a chunk boundary at and around every byte.
void expect_every_split(std::string_view input, std::string_view expected, const std::string& name)
{
    const std::size_t length = input.size();
    if (length <= 16) {
        for (unsigned long cuts = 0; cuts < (1ul << (length + 1)); ++cuts) {
            std::vector<std::size_t> ends;
            for (std::size_t position = 0; position <= length; ++position)
                if (cuts & (1ul << position)) ends.push_back(position);
            ends.push_back(length);
            if (!matches(input, ends, expected, name)) return;
        }
        return;
    }
    for (std::size_t first = 0; first <= length; ++first)
        for (std::size_t second = first; second <= length; ++second)
            if (!matches(input, {first, second, length}, expected, name)) return;
}

struct conversion_case {
    const char* name;
    std::string input;
    std::string expected;
};

const conversion_case conversion_cases[] = {
    {"empty input", "", ""},
    {"separators only", " \t\r\n\n  \0\r\n"s, ""},
    {"one word", "alpha", "alpha"},
    {"blanks, words and CR LF", "  alpha beta\r\n", "alpha\nbeta"},
    {"any mixture is one break", "a \t\r\n\n\r \0 b"s, "a\nb"},
    {"leading and trailing runs", "\n\n  one  two  \n", "one\ntwo"},
    {"lone CR separates", "a\rb", "a\nb"},
    {"NUL between words", "a\0b"s, "a\nb"},
    {"NUL inside a run of blanks", "a  \0  b"s, "a\nb"},
    {"punctuation stays in words", "Hello, world. it's well-known", "Hello,\nworld.\nit's\nwell-known"},
    {"vertical tab and form feed are word bytes", "a\vb\fc d", "a\vb\fc\nd"},
    {"0x1A is a word byte", "a\x1A b", "a\x1A\nb"},
    {"high bytes copied unchanged", "\x80\xFF \xE4\xF5", "\x80\xFF\n\xE4\xF5"},
    {"one-byte words", "a b c d", "a\nb\nc\nd"},
};

TEST(ConvertChunk, TableOfCasesWholeAndInEverySplit)
{
    for (const conversion_case& c : conversion_cases) {
        EXPECT_EQ(visible(convert_whole(c.input)), visible(c.expected)) << c.name;
        expect_every_split(c.input, c.expected, c.name);
    }
}

TEST(ConvertChunk, EveryByteValueIsClassifiedAsDocumented)
{
    for (unsigned value = 0; value < 256; ++value) {
        std::string input = "x"s + static_cast<char>(value) + "y";
        bool separates = value == ' ' || value == '\t' || value == '\n' || value == '\r' || value == 0;
        std::string expected = separates ? "x\ny" : input;
        EXPECT_EQ(visible(convert_whole(input)), visible(expected)) << "byte " << value;
    }
}

TEST(ConvertChunk, LongWordPassesThroughInSmallChunks)
{
    const std::string word(3 * 1024 * 1024 + 7, 'w');
    const std::string input = " \n" + word + "\n ";
    std::vector<std::size_t> ends;
    for (std::size_t end = 4093; end < input.size(); end += 4093) ends.push_back(end);
    ends.push_back(input.size());
    EXPECT_TRUE(convert_in_chunks(input, ends) == word);
}

// An obviously correct model of the output: the words, joined by single line breaks.
std::string join_words(std::string_view input)
{
    std::string result;
    std::string word;
    auto flush = [&] {
        if (word.empty()) return;
        if (!result.empty()) result += '\n';
        result += word;
        word.clear();
    };
    for (char c : input) {
        if (is_separator(static_cast<unsigned char>(c))) flush();
        else word += c;
    }
    flush();
    return result;
}

TEST(ConvertChunk, RandomInputsInRandomChunksMatchTheModel)
{
    const char alphabet[] = {' ', '\t', '\n', '\r', '\0', 'a', 'b', '\x1A', '\xFF', '\v'};
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    for (int round = 0; round < 2000; ++round) {
        std::string input(random() % 300, ' ');
        for (char& c : input) c = alphabet[random() % sizeof alphabet];
        std::vector<std::size_t> ends;
        for (std::size_t end = 0; end < input.size(); end += random() % 17) ends.push_back(end);
        ends.push_back(input.size());
        std::string got = convert_in_chunks(input, ends);
        std::string expected = join_words(input);
        ASSERT_EQ(visible(got), visible(expected)) << "seed " << seed << ", round " << round;
    }
}

}  // namespace
}  // namespace quorvel
