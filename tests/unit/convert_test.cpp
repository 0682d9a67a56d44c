// The conversion kernels: a table of cases, each fed whole and in every split into chunks,
// through every kernel this build has, each as bytes and for text read the Windows way (ended by
// its first 0x1A) with LF line breaks and with CR LF ones; and every kernel compared with the
// scalar one, byte for byte and state for state, on exhaustive short inputs and random long ones.
#include "core/convert.h"
#include "core/kernel_list.h"
#include "kernel_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <iterator>
#include <random>
#include <regex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {
namespace {

using namespace std::string_literals;
using test::visible;

// The three conversions of a kernel: bytes with LF line breaks (Linux); text that ends at its
// first 0x1A, with LF line breaks (Windows, to a console) and with CR LF ones (Windows, to
// anything else). Every test runs once with each.
enum class form { bytes, text, text_crlf };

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

struct conversion {
    kernel k;
    form f;

    bool crlf() const { return f == form::text_crlf; }
    bool ends_at_0x1a() const { return f != form::bytes; }

    std::size_t convert(chunk_state& state, std::string_view chunk, unsigned char* output) const
    {
        const chunk_converter converter = f == form::bytes  ? k.convert
                                          : f == form::text ? k.convert_to_end_of_text
                                                            : k.convert_crlf_to_end_of_text;
        return converter(state, test::bytes_of(chunk), chunk.size(), output);
    }

    // The most the conversion may write for `length` bytes.
    std::size_t limit(std::size_t length) const
    {
        return crlf() ? max_crlf_output_length(length) : max_output_length(length);
    }

    // Words with LF line breaks as this conversion stores them: no word byte is an LF, so every
    // LF of `words` is a line break.
    std::string stored(std::string_view words) const
    {
        std::string result;
        for (char c : words) result += crlf() && c == '\n' ? "\r\n" : std::string(1, c);
        return result;
    }

    // What `input` must become, by the model.
    std::string model(std::string_view input) const
    {
        return stored(join_words(ends_at_0x1a() ? input.substr(0, input.find('\x1A')) : input));
    }

    std::string name() const
    {
        return std::string(k.name) + (f == form::text        ? " to 0x1A"
                                      : f == form::text_crlf ? " to 0x1A with CR LF"
                                                             : "");
    }
};

void PrintTo(const conversion& c, std::ostream* out) { *out << c.name(); }

std::vector<conversion> every_conversion()
{
    std::vector<conversion> conversions;
    for (const kernel& k : host::available_kernels())
        for (form f : {form::bytes, form::text, form::text_crlf}) conversions.push_back({k, f});
    return conversions;
}

std::string conversion_test_name(const testing::TestParamInfo<conversion>& info)
{
    std::string name = test::kernel_test_name({info.param.k, info.index});
    return info.param.f == form::text        ? name + "_text"
           : info.param.f == form::text_crlf ? name + "_text_crlf"
                                             : name;
}

// Converts one chunk, checking that the kernel keeps to its limit, both in what it returns and
// in what it touches.
std::string convert_guarded(const conversion& k, chunk_state& state, std::string_view chunk)
{
    return test::run_guarded(k.k, k.limit(chunk.size()), [&](unsigned char* output) {
        return k.convert(state, chunk, output);
    });
}

// Converts `input` cut into chunks at the given ends (ascending, the last one the length).
std::string convert_in_chunks(const conversion& k, std::string_view input,
                              const std::vector<std::size_t>& chunk_ends)
{
    chunk_state state;
    std::string result;
    std::size_t begin = 0;
    for (std::size_t end : chunk_ends) {
        result += convert_guarded(k, state, input.substr(begin, end - begin));
        begin = end;
    }
    return result;
}

std::string convert_whole(const conversion& k, std::string_view input)
{
    return convert_in_chunks(k, input, {input.size()});
}

bool matches(const conversion& k, std::string_view input, const std::vector<std::size_t>& ends,
             std::string_view expected, const std::string& name)
{
    std::string got = convert_in_chunks(k, input, ends);
    if (got == expected) return true;
    std::string cut_at;
    for (std::size_t end : ends) {
        cut_at += ' ';
        cut_at += std::to_string(end);
    }
    ADD_FAILURE() << k.name() << ", " << name << ": chunks ending at" << cut_at
                  << "\n  expected " << visible(expected)
                  << "\n  got      " << visible(got);
    return false;
}

// Every way of cutting an input of up to 16 bytes into chunks, empty chunks included: a bit of
// `cuts` set means a chunk ends after that many bytes. Longer inputs get every cut into up to
// three chunks, which still puts a chunk boundary at and around every byte.
void expect_every_split(const conversion& k, std::string_view input, std::string_view expected,
                        const std::string& name)
{
    const std::size_t length = input.size();
    if (length <= 16) {
        for (unsigned long cuts = 0; cuts < (1ul << (length + 1)); ++cuts) {
            std::vector<std::size_t> ends;
            for (std::size_t position = 0; position <= length; ++position)
                if (cuts & (1ul << position)) ends.push_back(position);
            ends.push_back(length);
            if (!matches(k, input, ends, expected, name)) return;
        }
        return;
    }
    for (std::size_t first = 0; first <= length; ++first)
        for (std::size_t second = first; second <= length; ++second)
            if (!matches(k, input, {first, second, length}, expected, name)) return;
}

struct conversion_case {
    const char* name;
    std::string input;
    std::string expected;
    // Where it differs: the words of the input read as text that ends at its first 0x1A.
    const char* expected_as_text = nullptr;
};

// Two words of 70 bytes and runs of 3 and 40 separators: the words and runs span whole
// vectors and cross their boundaries, so the vector kernels take their vector path.
const std::string long_word_a(70, 'a');
const std::string long_word_b = std::string(69, '\xE4') + "b";
const std::string long_run = " \t\r\n\0"s + std::string(30, ' ') + "\r\n\0\t\n"s;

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
    {"punctuation stays in words", "Hello, world. it's well-known",
     "Hello,\nworld.\nit's\nwell-known"},
    {"vertical tab and form feed are word bytes", "a\vb\fc d", "a\vb\fc\nd"},
    {"0x1A is a word byte, or ends text", "a\x1A b", "a\x1A\nb", "a"},
    {"0x1A first",
     "\x1A"
     "a b",
     "\x1A"
     "a\nb",
     ""},
    {"0x1A after a separator", "a b \x1A c", "a\nb\n\x1A\nc", "a\nb"},
    {"only the first 0x1A ends text",
     "ab\x1A"
     "c\x1A",
     "ab\x1A"
     "c\x1A",
     "ab"},
    {"high bytes copied unchanged", "\x80\xFF \xE4\xF5", "\x80\xFF\n\xE4\xF5"},
    {"one-byte words", "a b c d", "a\nb\nc\nd"},
    {"long words and runs",
     long_run + long_word_a + " \r\n" + long_word_b + long_run + "c" + long_run,
     long_word_a + "\n" + long_word_b + "\nc"},
    {"one-byte words over several vectors",
     "a b\tc\nd\re\0f g h i j k l m n o p q r s t u v w x y z 0 1 2 3 4 5 6 7 8 9 A B C D E F"s,
     "a\nb\nc\nd\ne\nf\ng\nh\ni\nj\nk\nl\nm\nn\no\np\nq\nr\ns\nt\nu\nv\nw\nx\ny\nz\n0\n1\n2\n3\n4\n"
     "5\n"
     "6\n7\n8\n9\nA\nB\nC\nD\nE\nF"},
};

class EveryKernel : public testing::TestWithParam<conversion> {};
INSTANTIATE_TEST_SUITE_P(ConvertChunk, EveryKernel, testing::ValuesIn(every_conversion()),
                         conversion_test_name);

TEST(KernelList, EndsWithTheScalarKernel)
{
    std::span<const kernel> kernels = host::available_kernels();
    // The log of every run shows which kernels this CPU (or the emulated one) was tested with.
    std::cout << "kernels:";
    for (const kernel& k : kernels) std::cout << ' ' << k.name;
    std::cout << '\n';
    ASSERT_FALSE(kernels.empty());
    EXPECT_STREQ(kernels.back().name, "scalar");
    EXPECT_EQ(kernels.back().convert, &convert_chunk_scalar);
    EXPECT_EQ(kernels.back().convert_to_end_of_text, &convert_chunk_to_end_of_text_scalar);
    EXPECT_EQ(kernels.back().convert_crlf_to_end_of_text,
              &convert_chunk_crlf_to_end_of_text_scalar);
}

// The list this target must show, from the build (the preset's QUORVEL_EXPECTED_KERNELS, handed
// over by ctest for each CPU the tests run as): a vector kernel that the build or the CPU check
// drops would otherwise leave the list shorter, and that kernel untested, without a failure.
TEST(KernelList, IsTheListThisTargetExpects)
{
    const char* expected = std::getenv("QUORVEL_EXPECTED_KERNELS");
    if (expected == nullptr || expected[0] == '\0') GTEST_SKIP() << "no expected kernel list given";
    std::string listed;
    for (const kernel& k : host::available_kernels()) {
        if (!listed.empty()) listed += ' ';
        listed += k.name;
    }
    EXPECT_TRUE(std::regex_match(listed, std::regex(expected)))
        << "kernels \"" << listed << "\", expected \"" << expected << '"';
}

TEST_P(EveryKernel, TableOfCasesWholeAndInEverySplit)
{
    for (const conversion_case& c : conversion_cases) {
        const bool as_text = GetParam().ends_at_0x1a() && c.expected_as_text != nullptr;
        const std::string expected = GetParam().stored(as_text ? c.expected_as_text : c.expected);
        EXPECT_EQ(visible(convert_whole(GetParam(), c.input)), visible(expected)) << c.name;
        expect_every_split(GetParam(), c.input, expected, c.name);
    }
}

// Each byte value alone between two letters, and all of them in one long input, where the
// vector kernels classify them a vector at a time.
TEST_P(EveryKernel, EveryByteValueIsClassifiedAsDocumented)
{
    std::string all_input;
    std::string all_expected;
    for (unsigned value = 0; value < 256; ++value) {
        std::string input = "x"s + static_cast<char>(value) + "y";
        bool separates = value == ' ' || value == '\t' || value == '\n' || value == '\r' || value == 0;
        std::string expected = separates ? "x\ny" : input;
        const bool ends_text = GetParam().ends_at_0x1a() && value == end_of_text_byte;
        if (ends_text) expected = "x";
        EXPECT_EQ(visible(convert_whole(GetParam(), input)), visible(GetParam().stored(expected)))
            << "byte " << value;
        if (ends_text) continue;
        all_input += input + ' ';
        all_expected += (value == 0 ? "" : "\n") + expected;
    }
    EXPECT_EQ(visible(convert_whole(GetParam(), all_input)), visible(GetParam().stored(all_expected)));
}

// One separator between two words, at each byte position of the first 128: every lane of a
// vector of any width must be classified, not only its first 16 bytes.
TEST_P(EveryKernel, SeparatorIsFoundInEveryLane)
{
    for (std::size_t position = 1; position < 128; ++position) {
        for (char separator : {' ', '\t', '\n', '\r', '\0'}) {
            std::string input(200, 'w');
            input[position] = separator;
            std::string expected = input.substr(0, position) + '\n' + input.substr(position + 1);
            ASSERT_EQ(visible(convert_whole(GetParam(), input)), visible(GetParam().stored(expected)))
                << "separator " << int(separator) << " at " << position;
        }
    }
}

TEST_P(EveryKernel, LongWordPassesThroughInSmallChunks)
{
    const std::string word(3 * 1024 * 1024 + 7, 'w');
    const std::string input = " \n" + word + "\n ";
    std::vector<std::size_t> ends;
    for (std::size_t end = 4093; end < input.size(); end += 4093) ends.push_back(end);
    ends.push_back(input.size());
    EXPECT_TRUE(convert_in_chunks(GetParam(), input, ends) == word);
}

// Text read the Windows way ends at its first 0x1A, wherever it is: in every lane of a vector
// of any width, in the first byte of a chunk and in the tail, whole and cut into two chunks.
TEST_P(EveryKernel, EndOfTextIsFoundInEveryLane)
{
    if (!GetParam().ends_at_0x1a()) GTEST_SKIP() << "0x1A is a word byte here";
    std::string words;
    while (words.size() < 200) words += "ab cd\tefg\r\nh  ";
    for (std::size_t position = 0; position < 200; ++position) {
        std::string input = words;
        input[position] = '\x1A';
        input[199 - position / 2] = '\x1A';
        const std::string expected = GetParam().model(input);
        ASSERT_EQ(visible(convert_whole(GetParam(), input)), visible(expected))
            << "0x1A at " << position;
        for (std::size_t cut : {std::size_t{1}, position / 2, position, position + 1}) {
            if (cut > input.size()) continue;
            ASSERT_TRUE(matches(GetParam(), input, {cut, input.size()}, expected,
                                "0x1A at " + std::to_string(position)));
        }
    }
}

TEST_P(EveryKernel, RandomInputsInRandomChunksMatchTheModel)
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
        std::string got = convert_in_chunks(GetParam(), input, ends);
        std::string expected = GetParam().model(input);
        ASSERT_EQ(visible(got), visible(expected)) << "seed " << seed << ", round " << round;
    }
}

// Feeds the same chunks to `k` and to the scalar kernel and expects the same bytes and the
// same state after every chunk. Returns false after the first difference.
bool same_as_scalar(const conversion& k, std::string_view input, const std::vector<std::size_t>& ends,
                    const std::string& context)
{
    const conversion scalar{host::available_kernels().back(), k.f};
    chunk_state state;
    chunk_state scalar_state;
    std::size_t begin = 0;
    for (std::size_t end : ends) {
        std::string_view chunk = input.substr(begin, end - begin);
        std::string got = convert_guarded(k, state, chunk);
        std::string expected = convert_guarded(scalar, scalar_state, chunk);
        if (got != expected || state.pending_break != scalar_state.pending_break ||
            state.in_word != scalar_state.in_word ||
            state.end_of_text != scalar_state.end_of_text) {
            ADD_FAILURE() << k.name() << ", " << context << ": chunk [" << begin << ", " << end
                          << ") of " << visible(input) << "\n  scalar   " << visible(expected)
                          << " pending " << scalar_state.pending_break << " in word "
                          << scalar_state.in_word << " end " << scalar_state.end_of_text
                          << "\n  got      " << visible(got) << " pending " << state.pending_break
                          << " in word " << state.in_word << " end " << state.end_of_text;
            return false;
        }
        begin = end;
    }
    return true;
}

// Every string of up to 7 bytes over two separators and two word bytes, repeated to 200
// bytes behind a prefix of 0 to 6 bytes of itself, so that every one of its cuts meets a
// vector boundary of every width, with every neighbour a run can have.
TEST_P(EveryKernel, EveryShortPatternMatchesTheScalarKernel)
{
    const char alphabet[] = {' ', '\0', 'a', '\xFF'};
    for (std::size_t length = 1; length <= 7; ++length) {
        std::vector<std::size_t> digits(length, 0);
        for (;;) {
            std::string pattern;
            for (std::size_t digit : digits) pattern += alphabet[digit];
            std::string repeated;
            while (repeated.size() < 200 + length) repeated += pattern;
            for (std::size_t shift = 0; shift < length; ++shift) {
                std::string_view input = std::string_view(repeated).substr(shift, 200);
                if (!same_as_scalar(GetParam(), input, {input.size()}, "pattern " + visible(pattern)))
                    return;
            }
            std::size_t position = 0;
            while (position < length && ++digits[position] == sizeof alphabet) digits[position++] = 0;
            if (position == length) break;
        }
    }
}

// Chunk lengths that put the cuts at and around the vector widths of every target, and odd
// lengths in between.
std::size_t random_chunk_length(std::mt19937& random)
{
    static const std::size_t near_widths[] = {0,  1,  2,  15, 16, 17,  31,  32,
                                              33, 63, 64, 65, 66, 127, 128, 129};
    if (random() % 2 == 0) return near_widths[random() % std::size(near_widths)];
    return random() % 300;
}

// Long random inputs, words and runs of random lengths, in random chunks: each kernel must
// agree with the scalar one on every chunk. The seed replays a failure.
TEST_P(EveryKernel, RandomLongInputsMatchTheScalarKernelChunkByChunk)
{
    const char separators[] = {' ', '\t', '\n', '\r', '\0'};
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    for (int round = 0; round < 300; ++round) {
        std::string input;
        const std::size_t length = random() % 5000;
        while (input.size() < length) {
            const std::size_t run = random() % 4 == 0 ? random() % 100 : random() % 6;
            const bool separator = random() % 2 == 0;
            for (std::size_t i = 0; i < run; ++i)
                input += separator ? separators[random() % std::size(separators)]
                                   : static_cast<char>(0x21 + random() % 0xDF);
        }
        // Now and then a 0x1A, which ends text read the Windows way and is a word byte otherwise.
        if (round % 4 == 0 && !input.empty()) input[random() % input.size()] = '\x1A';
        std::vector<std::size_t> ends;
        for (std::size_t end = random_chunk_length(random); end < input.size();
             end += random_chunk_length(random))
            ends.push_back(end);
        ends.push_back(input.size());
        const std::string context = "seed " + std::to_string(seed) + ", round " + std::to_string(round);
        if (!same_as_scalar(GetParam(), input, ends, context)) return;
    }
}

}  // namespace
}  // namespace quorvel
