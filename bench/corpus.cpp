// The corpus generator. It uses its own random numbers (splitmix64) rather than the standard
// distributions, whose results differ between standard libraries.
#include "corpus.h"

#include <array>
#include <iterator>
#include <string_view>
#include <cmath>
#include <cstdint>
#include <vector>

namespace quorvel::bench {
namespace {

class random_source {
public:
    explicit random_source(std::uint64_t seed) : state_(seed) {}

    std::uint64_t next()
    {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15u);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        return z ^ (z >> 31);
    }
    // A number in [0, bound).
    std::uint32_t below(std::uint32_t bound)
    {
        return static_cast<std::uint32_t>((next() >> 32) * bound >> 32);
    }
    // A number in [0, 1).
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

private:
    std::uint64_t state_;
};

// Letters of an 8-bit code page: mostly ASCII, some from 0x80-0xFF (ä ö õ ü š ž and capitals
// in ISO 8859-15).
constexpr std::string_view common_letters = "eeeeaaaaiiiisssttttnnnuuulllookkkrrrmmvvpdjhgbf";
constexpr std::string_view high_letters = "\xE4\xF6\xF5\xFC\xA8\xB8\xC4\xD6\xD5\xDC";

// Word lengths 1 to 15, weighted towards 3 to 7; one word in a hundred is 16 to 25 long.
constexpr std::array<int, 15> length_weights = {3, 8, 12, 12, 11, 10, 9, 8, 6, 5, 4, 3, 2, 2, 1};

std::string make_word(random_source& random)
{
    int total = 0;
    for (int weight : length_weights) total += weight;
    int pick = static_cast<int>(random.below(static_cast<std::uint32_t>(total)));
    std::size_t length = 1;
    while (pick >= length_weights[length - 1]) pick -= length_weights[length++ - 1];
    if (random.below(100) == 0) length = 16 + random.below(10);
    std::string word;
    for (std::size_t i = 0; i < length; ++i) {
        if (random.below(100) < 6) word += high_letters[random.below(high_letters.size())];
        else word += common_letters[random.below(common_letters.size())];
    }
    if (random.below(100) < 5) word[0] = static_cast<char>(word[0] & ~0x20);  // a capital
    return word;
}

void generate_natural(std::size_t size, std::string& out)
{
    random_source random(0x71756F7276656C);
    std::vector<std::string> vocabulary(8192);
    for (std::string& word : vocabulary) word = make_word(random);
    const double log_size = std::log(static_cast<double>(vocabulary.size()));

    std::size_t line_length = 0;
    std::size_t line_target = 60 + random.below(21);
    while (out.size() < size) {
        // Zipf-like: the word of rank r comes up about 1/r as often as the first one.
        auto rank = static_cast<std::size_t>(std::exp(random.unit() * log_size)) - 1;
        const std::string& word = vocabulary[rank];
        out += word;
        line_length += word.size();
        std::uint32_t roll = random.below(1000);
        if (roll < 40) out += roll < 25 ? ',' : '.';

        if (line_length >= line_target) {
            out += random.below(100) < 15 ? "\r\n" : "\n";
            if (random.below(100) < 4) out += random.below(2) ? "\n" : "\r\n";  // a paragraph
            line_length = 0;
            line_target = 60 + random.below(21);
            continue;
        }
        roll = random.below(10000);
        if (roll < 9400) out += ' ';
        else if (roll < 9700) out += '\t';
        else if (roll < 9995) out.append(2 + random.below(4), ' ');
        else if (roll < 9998) out.append(" \0", 2);  // a NUL inside a run of blanks
        else out += '\0';
        ++line_length;
    }
    out.resize(size);
}

// One-byte words, each followed by one of the five separators: a line break to write for
// every second input byte, and nothing for a branch predictor to learn.
void generate_worst(std::size_t size, std::string& out)
{
    random_source random(0x776F727374);
    constexpr char separators[] = {' ', '\t', '\n', '\r', '\0'};
    while (out.size() < size) {
        std::uint64_t bits = random.next();
        for (int i = 0; i < 4; ++i, bits >>= 16) {
            out += common_letters[(bits & 0xFF) % common_letters.size()];
            out += separators[((bits >> 8) & 0xFF) % std::size(separators)];
        }
    }
    out.resize(size);
}

// A single word: every byte is copied, no line break is written.
void generate_best(std::size_t size, std::string& out)
{
    random_source random(0x62657374);
    while (out.size() < size) {
        std::uint64_t bits = random.next();
        for (int i = 0; i < 8; ++i, bits >>= 8)
            out += common_letters[(bits & 0xFF) % common_letters.size()];
    }
    out.resize(size);
}

}  // namespace

void generate_corpus(corpus_kind kind, std::size_t size, std::string& out)
{
    out.clear();
    out.reserve(size + 64);
    switch (kind) {
    case corpus_kind::natural: generate_natural(size, out); break;
    case corpus_kind::worst: generate_worst(size, out); break;
    case corpus_kind::best: generate_best(size, out); break;
    }
}

}  // namespace quorvel::bench
