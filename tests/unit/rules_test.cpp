// quorvel's rules that quorvel-dask restates, from the one table both read
// (tests/rules/quorvel_rules.tsv, built into this test): the output names of file mode, the
// names as reports escape them, and the report texts.
#include "cli/report.h"
#include "core/output_name.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {
namespace {

constexpr std::string_view rules_table =
#include "quorvel_rules.inc"
    ;

struct rule {
    std::string kind;
    std::string argument;
    std::string expected;
};

int hex_digit(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// A field with its escapes undone: "\\" is a backslash, "\xHH" the byte HH.
std::string unescaped(std::string_view field)
{
    std::string bytes;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 1 < field.size() && field[i + 1] == '\\') {
            bytes += '\\';
            ++i;
        } else if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] == 'x') {
            bytes += static_cast<char>(hex_digit(field[i + 2]) * 16 + hex_digit(field[i + 3]));
            i += 3;
        } else {
            bytes += field[i];
        }
    }
    return bytes;
}

std::vector<rule> rules_of(std::string_view kind)
{
    std::vector<rule> found;
    std::string_view rest = rules_table;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (line.empty() || line[0] == '#') continue;
        std::size_t first = line.find('\t');
        std::size_t second = line.find('\t', first + 1);
        EXPECT_NE(second, std::string_view::npos) << line;
        if (second == std::string_view::npos || line.substr(0, first) != kind) continue;
        found.push_back({std::string(kind), unescaped(line.substr(first + 1, second - first - 1)),
                         unescaped(line.substr(second + 1))});
    }
    return found;
}

TEST(SharedRules, OutputNames)
{
    std::vector<rule> rules = rules_of("name");
    EXPECT_GT(rules.size(), 5u);
    for (const rule& r : rules) {
        std::array<char, name_buffer_size> name;
        ASSERT_TRUE(make_output_name(r.argument, name)) << r.argument;
        EXPECT_EQ(std::string(name.data()), r.expected) << r.argument;
    }
}

// Each name as a report writes it. The report goes to standard error, captured here; on Windows
// it goes to the console's handle, which the capture does not reach.
TEST(SharedRules, EscapedNames)
{
#ifdef _WIN32
    GTEST_SKIP() << "reports reach the console's handle, not the C runtime's stderr";
#else
    std::vector<rule> rules = rules_of("escape");
    EXPECT_GT(rules.size(), 3u);
    for (const rule& r : rules) {
        testing::internal::CaptureStderr();
        report_failure(r.argument.c_str(), "T");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.expected + ": T\n") << r.argument;
    }
#endif
}

TEST(SharedRules, Texts)
{
    std::vector<rule> rules = rules_of("text");
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].argument, "same-file");
    EXPECT_EQ(rules[0].expected, same_file_text);
    for (const rule& r : rules_of("same")) {
        EXPECT_EQ(r.expected, r.argument + ": " + same_file_text) << r.argument;
    }
}

}  // namespace
}  // namespace quorvel
