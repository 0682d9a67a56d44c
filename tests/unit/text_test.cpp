// The text passes of every kernel: the end of text at the first 0x1A, and every LF stored as
// CR LF, whole and a slice at a time. Each kernel against a table of cases and against the scalar pass, with the 0x1A and
// the LFs at every position of a vector of any width, and guard bytes after the most a pass may
// write.
#include "core/convert.h"
#include "core/windows_text.h"
#include "kernel_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <random>
#include <string>
#include <string_view>

namespace quorvel {
namespace {

using namespace std::string_literals;
using test::bytes_of;
using test::visible;

std::size_t end_of_text(const kernel& k, std::string_view input)
{
    return k.find_end_of_text(bytes_of(input), input.size());
}

// Expands `input` with `k`, checking that the pass keeps to max_text_length both in what it
// returns and in what it touches.
std::string expanded(const kernel& k, std::string_view input)
{
    return test::run_guarded(k, max_text_length(input.size()), [&](unsigned char* output) {
        return k.expand_line_breaks(bytes_of(input), input.size(), output);
    });
}

// An obviously correct model: a CR before every LF.
std::string crlf_model(std::string_view input)
{
    std::string result;
    for (char c : input) {
        if (c == '\n') result += '\r';
        result += c;
    }
    return result;
}

class EveryTextKernel : public test::EveryKernel {};
QUORVEL_EVERY_KERNEL(TextPasses, EveryTextKernel);

struct end_case {
    const char* name;
    std::string input;
    std::size_t end;
};

TEST_P(EveryTextKernel, EndOfTextTable)
{
    const std::string long_text(300, 'x');
    const end_case cases[] = {
        {"empty", "", 0},
        {"no 0x1A", "words and\r\nlines", 16},
        {"0x1A first", "\x1A" "after", 0},
        {"0x1A last", "before\x1A", 6},
        {"the first of two", "ab\x1A" "cd\x1A", 2},
        {"its neighbours are no end", "\x19\x1B\x1A\x3A\x9A\x0A\x18\x5A", 2},
        {"NUL before it", "\0\0\0\x1A"s, 3},
        {"long text without one", long_text, 300},
        {"long text with one at the end", long_text + "\x1A", 300},
    };
    for (const end_case& c : cases)
        EXPECT_EQ(end_of_text(GetParam(), c.input), c.end) << c.name;
}

// One 0x1A at every position of the first 200, in texts of several lengths, so that it lands in
// every lane of a vector and in the byte-wise tail; a second one later changes nothing.
TEST_P(EveryTextKernel, EndOfTextInEveryLane)
{
    for (std::size_t length : {1u, 15u, 16u, 17u, 33u, 64u, 65u, 130u, 200u}) {
        for (std::size_t position = 0; position < length; ++position) {
            std::string text(length, 'w');
            text[position] = '\x1A';
            if (position + 3 < length) text[position + 3] = '\x1A';
            ASSERT_EQ(end_of_text(GetParam(), text), position) << "length " << length;
        }
    }
}

TEST_P(EveryTextKernel, LineBreakTable)
{
    const std::string cases[] = {
        "",
        "\n",
        "no line break",
        "one\ntwo",
        "\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n",
        "CR LF stays\r\n, a lone CR too\r",
        "every word\non\na\nline\nof\nits\nown\nlike\nthe\noutput\n",
        "\x0A\x0D\x8A\x1A\x0B\x00\x2A\xFF\n"s,
    };
    for (const std::string& c : cases)
        EXPECT_EQ(visible(expanded(GetParam(), c)), visible(crlf_model(c)));
}

// Every pattern of LFs among 8 bytes (each a table entry of the vector pass), behind a prefix
// of 0 to 8 bytes, so that each pattern meets every alignment and the byte-wise tail.
TEST_P(EveryTextKernel, EveryPatternOfLineBreaks)
{
    for (unsigned pattern = 0; pattern < 256; ++pattern) {
        std::string group;
        for (unsigned bit = 0; bit < 8; ++bit)
            group += (pattern & (1u << bit)) ? '\n' : static_cast<char>('a' + bit);
        for (std::size_t prefix = 0; prefix <= 8; ++prefix) {
            const std::string text = std::string(prefix, 'p') + group + group + "tail\n";
            ASSERT_EQ(visible(expanded(GetParam(), text)), visible(crlf_model(text)))
                << "pattern " << pattern << ", prefix " << prefix;
        }
    }
}

// Random texts of random lengths over a few byte values, LF among them: each kernel agrees with
// the scalar passes. The seed replays a failure.
TEST_P(EveryTextKernel, RandomTextsMatchTheScalarPasses)
{
    const kernel scalar = host::available_kernels().back();
    const char alphabet[] = {'\n', '\r', '\x1A', 'a', '\0', '\xFF', ' '};
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    for (int round = 0; round < 2000; ++round) {
        std::string text(random() % 600, ' ');
        for (char& c : text) c = alphabet[random() % (round % 2 == 0 ? std::size(alphabet) : 2)];
        ASSERT_EQ(visible(expanded(GetParam(), text)), visible(expanded(scalar, text)))
            << "seed " << seed << ", round " << round;
        ASSERT_EQ(end_of_text(GetParam(), text), end_of_text(scalar, text))
            << "seed " << seed << ", round " << round;
    }
}

// Text stored a slice at a time into a room of any size, down to the smallest: the slices
// together are the whole text with CR LF, none writes past its room, and each takes at least
// one byte, so that a writer always gets to the end.
TEST_P(EveryTextKernel, SlicesFillTheirRoomAndAddUpToTheText)
{
    const kernel& k = GetParam();
    std::string mixed;
    for (int i = 0; i < 3000; ++i) mixed += i % 7 == 0 ? '\n' : static_cast<char>('a' + i % 26);
    const std::string texts[] = {"", "\n", "no line break", std::string(5000, '\n'), mixed,
                                 std::string(1, '\n').append(2000, 'w').append("\n\n")};
    for (std::size_t room : {smallest_crlf_room, std::size_t{3}, std::size_t{7}, std::size_t{512},
                             std::size_t{1025}, std::size_t{64 * 1024}}) {
        for (const std::string& text : texts) {
            std::string stored;
            std::size_t slices = 0;
            for (std::size_t done = 0; done < text.size(); ++slices) {
                crlf_slice slice;
                stored += test::run_guarded(k, room, [&](unsigned char* output) {
                    slice = fill_crlf_slice(k, bytes_of(text) + done, text.size() - done, output, room);
                    return slice.produced;
                });
                ASSERT_GT(slice.consumed, 0u) << "room " << room;
                done += slice.consumed;
            }
            ASSERT_EQ(visible(stored), visible(crlf_model(text))) << "room " << room;
            // A room of twice the text or more takes it in one slice.
            if (room >= 2 * text.size() && !text.empty()) {
                EXPECT_EQ(slices, 1u) << "room " << room;
            }
        }
    }
}

// A slice fills its room all but a little: no more writes than the CR LF text needs.
TEST_P(EveryTextKernel, SlicesLeaveLittleRoomUnused)
{
    const std::string lines = [] {
        std::string text;
        while (text.size() < 200 * 1024) text += "word\n";
        return text;
    }();
    std::string stored(64 * 1024, '\0');
    crlf_slice slice = fill_crlf_slice(GetParam(), bytes_of(lines), lines.size(),
                                         reinterpret_cast<unsigned char*>(stored.data()), stored.size());
    EXPECT_GT(slice.produced, stored.size() - 1024);
    EXPECT_LE(slice.produced, stored.size());
}

// Where store_text_with_crlf's slices go in these tests.
struct slice_sink {
    std::string stored;
    int writes = 0;
    int fail_write = -1;  // the write (counted from 0) that fails with ENOSPC
};

int write_slice(void* context, const unsigned char* bytes, std::size_t length)
{
    auto& sink = *static_cast<slice_sink*>(context);
    if (sink.writes++ == sink.fail_write) return ENOSPC;
    sink.stored.append(reinterpret_cast<const char*>(bytes), length);
    return 0;
}

// Text longer than the stream's room goes out with CR LF in as many slices as it needs, each
// but the last nearly filling the room; a failed write ends it, and nothing more is written.
TEST_P(EveryTextKernel, StoredTextGoesOutInSlicesOfTheRoom)
{
    auto stream = std::make_unique<windows_text_stream>();
    stream->k = &GetParam();
    std::string lines;
    while (lines.size() < 3 * windows_text_room) lines += "a line\n";
    for (const std::string& text : {std::string(), std::string("usage\n"), lines}) {
        slice_sink sink;
        EXPECT_EQ(store_text_with_crlf(*stream, bytes_of(text), text.size(), {&sink, write_slice}), 0);
        EXPECT_EQ(visible(sink.stored), visible(crlf_model(text)));
        EXPECT_LE(sink.writes, static_cast<int>(crlf_model(text).size() / (windows_text_room - 1024)) + 1);
    }
    slice_sink failing;
    failing.fail_write = 1;
    EXPECT_EQ(store_text_with_crlf(*stream, bytes_of(lines), lines.size(), {&failing, write_slice}), ENOSPC);
    EXPECT_EQ(failing.writes, 2);
    EXPECT_EQ(failing.stored, crlf_model(lines).substr(0, failing.stored.size()));
}

// Once a read has brought the 0x1A, nothing more is text, in this read or any later one.
TEST_P(EveryTextKernel, TextOfReadEndsAtTheFirst0x1AForGood)
{
    auto stream = std::make_unique<windows_text_stream>();
    stream->k = &GetParam();
    EXPECT_EQ(text_of_read(*stream, bytes_of("words"), 5), 5u);
    EXPECT_FALSE(stream->end_of_text_read);
    EXPECT_EQ(text_of_read(*stream, bytes_of("ab\x1A" "cd"), 5), 2u);
    EXPECT_TRUE(stream->end_of_text_read);
    EXPECT_EQ(text_of_read(*stream, bytes_of("more"), 4), 0u);
    auto first = std::make_unique<windows_text_stream>();
    first->k = &GetParam();
    EXPECT_EQ(text_of_read(*first, bytes_of("\x1A"), 1), 0u);
    EXPECT_TRUE(first->end_of_text_read);
}

}  // namespace
}  // namespace quorvel
