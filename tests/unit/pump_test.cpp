// The conversion loop on every kernel, with streams that store text as they are (Linux) and
// the Windows way (the first 0x1A ends the input, every line break is stored as CR LF), through
// fake streams that store the bytes as they are, as the Windows host's binary-mode streams do.
// Inputs put the 0x1A, a CR LF and words right at and around the edge of a chunk.
#include "cli/convert_words.h"
#include "core/convert.h"
#include "core/kernel_list.h"
#include "kernel_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quorvel {
namespace {

using namespace std::string_literals;
using test::visible;

// An input read as a file is: as much as the buffer takes, 0x1A and all.
struct fake_input {
    std::string bytes;
    std::size_t position = 0;
    int reads_after_end = 0;
    int fail_read = -1;  // the read (counted from 0) that fails with EIO
    int reads = 0;
};

host::error_number read_fake(void* context, unsigned char* buffer, std::size_t capacity,
                             std::size_t* got)
{
    auto& input = *static_cast<fake_input*>(context);
    *got = 0;
    if (input.reads++ == input.fail_read) return EIO;
    if (input.position == input.bytes.size()) ++input.reads_after_end;
    std::size_t count = input.bytes.size() - input.position;
    if (count > capacity) count = capacity;
    std::memcpy(buffer, input.bytes.data() + input.position, count);
    input.position += count;
    *got = count;
    return 0;
}

// An output that stores the bytes as they are: with the Windows text rule, the conversion hands
// it CR LF already.
struct fake_output {
    std::string stored;
    int writes = 0;
    int fail_write = -1;  // the write (counted from 0) that fails with ENOSPC
    std::vector<std::size_t> lengths;
};

host::error_number write_fake(void* context, const unsigned char* bytes, std::size_t length)
{
    auto& output = *static_cast<fake_output*>(context);
    if (output.writes++ == output.fail_write) return ENOSPC;
    output.stored.append(reinterpret_cast<const char*>(bytes), length);
    output.lengths.push_back(length);
    return 0;
}

// What the bytes must become, by the obvious model: the text (up to the first 0x1A with the
// Windows rule), its words one per line, each LF stored as CR LF with the Windows rule.
std::string expected_output(std::string text, bool windows_text)
{
    if (windows_text) text = text.substr(0, text.find('\x1A'));
    std::string words;
    bool in_word = false;
    for (char c : text) {
        bool separator = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\0';
        if (!separator && !in_word && !words.empty()) words += windows_text ? "\r\n" : "\n";
        if (!separator) words += c;
        in_word = !separator;
    }
    return words;
}

struct pump_result {
    host::error_number error;
    std::string stored;
    int reads_after_end;
    std::size_t position;
    int reads;
    int writes;
    std::vector<std::size_t> lengths;
};

// With the Windows text rule, the output is a file on disk: writes of whole pages.
constexpr std::size_t page = host::largest_write_unit;

// The conversion on one thread, and on three with the input read ahead: every case runs on both.
enum class pump_mode { one_thread, overlapped };
constexpr pump_mode pump_modes[] = {pump_mode::one_thread, pump_mode::overlapped};

std::string mode_name(pump_mode mode)
{
    return mode == pump_mode::overlapped ? "overlapped" : "one thread";
}

pump_result pump(const kernel& k, pump_mode mode, bool windows_text, const std::string& bytes,
                 int fail_read = -1, int fail_write = -1)
{
    auto input = std::make_unique<fake_input>();
    input->bytes = bytes;
    input->fail_read = fail_read;
    fake_output output;
    output.fail_write = fail_write;
    auto buffers = std::make_unique<conversion_buffers>();
    const byte_sink sink{&output, write_fake, windows_text, windows_text ? page : 1};
    const byte_source source{input.get(), read_fake, windows_text};
    host::error_number error = mode == pump_mode::overlapped
                                   ? pump_words_overlapped(k, sink, source, *buffers)
                                   : pump_words(k, sink, source, *buffers);
    return {error,         output.stored, input->reads_after_end, input->position,
            input->reads,  output.writes, output.lengths};
}

struct pump_case {
    std::string name;
    std::string input;
};

// `text` with `piece` put in at `at`, counted from the edge of the first chunk.
std::string around_edge(std::string text, std::ptrdiff_t at, const std::string& piece)
{
    text.replace(static_cast<std::size_t>(static_cast<std::ptrdiff_t>(chunk_size) + at), piece.size(), piece);
    return text;
}

std::vector<pump_case> pump_cases()
{
    std::string lines;
    while (lines.size() < 2 * chunk_size + 77) lines += "word \t\r\nx\0"s;
    const std::string words(2 * chunk_size + 50, 'w');
    std::vector<pump_case> cases = {
        {"empty", ""},
        {"only separators, past a chunk", std::string(chunk_size + 9, ' ') + "\t\r\n\0"s},
        {"a word across two chunks", " a " + std::string(chunk_size, 'w') + " b "},
        {"a word of three chunks", words},
        {"lines of several chunks", lines},
        {"0x1A first", "\x1A" "after the end"},
        {"0x1A last", "words\nand lines\x1A"},
    };
    for (std::ptrdiff_t at : {-2, -1, 0, 1}) {
        std::string where = " at the chunk edge " + std::to_string(at);
        cases.push_back({"0x1A" + where, around_edge(lines, at, "\x1A")});
        cases.push_back({"0x1A in a word" + where, around_edge(words, at, "\x1A")});
        cases.push_back({"CR LF" + where, around_edge(words, at, "\r\n")});
        cases.push_back({"LF CR" + where, around_edge(words, at, "\n\r")});
    }
    return cases;
}

class EveryPumpKernel : public test::EveryKernel {};
QUORVEL_EVERY_KERNEL(Pump, EveryPumpKernel);

TEST_P(EveryPumpKernel, TableWithAndWithoutTheWindowsTextRule)
{
    for (const pump_case& c : pump_cases()) {
        for (auto [mode, windows_text] : {std::pair{pump_mode::one_thread, false},
                                          {pump_mode::one_thread, true},
                                          {pump_mode::overlapped, false},
                                          {pump_mode::overlapped, true}}) {
            SCOPED_TRACE(c.name + (windows_text ? ", Windows text, " : ", bytes as they are, ") +
                         mode_name(mode));
            pump_result result = pump(GetParam(), mode, windows_text, c.input);
            EXPECT_EQ(result.error, 0);
            std::string expected = expected_output(c.input, windows_text);
            if (result.stored != expected) {
                std::size_t at = std::mismatch(result.stored.begin(), result.stored.end(),
                                               expected.begin(), expected.end()).first - result.stored.begin();
                ADD_FAILURE() << "output differs at byte " << at << " of " << expected.size()
                              << " (got " << result.stored.size() << "): "
                              << visible(result.stored.substr(at, 40)) << " instead of "
                              << visible(expected.substr(at, 40));
            }
            // The end of the input is read once; after the chunk with the 0x1A, nothing more.
            // Each chunk's words go out in one write, CR LF and all (to a file on disk in whole
            // pages, the rest at the end, which the chunk with the 0x1A may be).
            // Read ahead, a read takes read_ahead_size bytes, whose words go out a chunk at a time.
            const std::size_t read_size =
                mode == pump_mode::overlapped ? read_ahead_size : chunk_size;
            EXPECT_LE(result.reads_after_end, 1);
            EXPECT_LE(result.writes, (result.position + chunk_size - 1) / chunk_size + 1);
            const std::size_t end_of_text = c.input.find('\x1A');
            if (windows_text && end_of_text != std::string::npos) {
                // Read ahead, the buffers in flight may have been read when the 0x1A is found.
                const int reads = static_cast<int>(end_of_text / read_size + 1);
                const int ahead =
                    mode == pump_mode::overlapped ? static_cast<int>(read_ahead_slots) : 0;
                EXPECT_GE(result.reads, reads);
                EXPECT_LE(result.reads, reads + ahead) << "reads past the 0x1A";
            }
            for (std::size_t i = 0; windows_text && i + 1 < result.lengths.size(); ++i)
                EXPECT_EQ(result.lengths[i] % page, 0u) << "write " << i;
        }
    }
}

// A failed read ends the conversion, and every word converted before it is written, also what
// waited for a whole page.
TEST_P(EveryPumpKernel, FailedReadEndsTheConversion)
{
    std::string input;
    while (input.size() < 3 * read_ahead_size) input += "word\n";
    for (pump_mode mode : pump_modes) {
        for (bool windows_text : {false, true}) {
            SCOPED_TRACE(mode_name(mode) + (windows_text ? ", Windows text" : ""));
            pump_result result = pump(GetParam(), mode, windows_text, input, 1);
            const std::size_t read_size =
                mode == pump_mode::overlapped ? read_ahead_size : chunk_size;
            EXPECT_EQ(result.error, EIO);
            EXPECT_EQ(visible(result.stored),
                      visible(expected_output(input.substr(0, read_size), windows_text)));
        }
    }
}

// After a failed write nothing more is written, and on one thread nothing more is read: the
// chunk after it is never read. Read ahead, at most the buffers of the reading thread have been.
TEST_P(EveryPumpKernel, FailedWriteEndsTheConversion)
{
    std::string lines;
    while (lines.size() < 8 * chunk_size) lines += "word\n";
    for (pump_mode mode : pump_modes) {
        for (bool windows_text : {false, true}) {
            SCOPED_TRACE(mode_name(mode) + (windows_text ? ", Windows text" : ""));
            pump_result result = pump(GetParam(), mode, windows_text, lines, -1, 0);
            EXPECT_EQ(result.error, ENOSPC);
            EXPECT_EQ(result.stored, "");
            EXPECT_EQ(result.writes, 1);
            if (mode == pump_mode::one_thread) {
                EXPECT_EQ(result.position, chunk_size);
            }
            EXPECT_LE(result.position, read_ahead_slots * read_ahead_size);
        }
    }
}

// A failed read after a failed write is never reported in its place: the write failed first.
// A failed write of the words that still waited at a failed read is: the read failed first.
TEST_P(EveryPumpKernel, TheFirstFailureIsReported)
{
    std::string lines;
    while (lines.size() < 8 * chunk_size) lines += "word\n";
    for (pump_mode mode : pump_modes) {
        SCOPED_TRACE(mode_name(mode));
        EXPECT_EQ(pump(GetParam(), mode, false, lines, 1, 0).error, ENOSPC);
        EXPECT_EQ(pump(GetParam(), mode, false, lines, 2, 1).error, ENOSPC);
        // With whole pages, the few words of the chunk before the failed read wait for the
        // last write, which fails after the read did.
        const std::string few_words = "ab" + std::string(4 * chunk_size, ' ');
        EXPECT_EQ(pump(GetParam(), mode, true, few_words, 1, 0).error, EIO);
        // A failed read after the end of the text (read ahead; on one thread never made) fails
        // no conversion.
        const std::string text_then_more = "ab\x1A" + std::string(4 * chunk_size, 'x');
        pump_result ended = pump(GetParam(), mode, true, text_then_more, 1);
        EXPECT_EQ(ended.error, 0);
        EXPECT_EQ(ended.stored, "ab");
    }
}

}  // namespace
}  // namespace quorvel
