// The fixture every kernel test shares: a test per kernel this build has and this CPU runs,
// named after the kernel; output buffers followed by guard bytes that a kernel must leave
// alone; and bytes made visible in failure messages.
#pragma once

#include "core/convert.h"
#include "host/host.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

namespace quorvel {

// Test names and failure messages show a kernel by its name, never as a dump of its bytes.
void PrintTo(const kernel& k, std::ostream* out);

namespace test {

// Runs each test once per kernel; instantiate with QUORVEL_EVERY_KERNEL(Prefix, Fixture).
class EveryKernel : public testing::TestWithParam<kernel> {};

// A kernel's name as a test name: letters and digits, everything else an underscore.
std::string kernel_test_name(const testing::TestParamInfo<kernel>& info);

// The bytes with LF, CR, tab, NUL and every byte outside printable ASCII written as escapes,
// so that a failing comparison shows exactly which byte differs.
std::string visible(std::string_view bytes);

inline const unsigned char* bytes_of(std::string_view text)
{
    return reinterpret_cast<const unsigned char*>(text.data());
}

// Bytes after the most a kernel may write, and the value they hold.
constexpr std::size_t guard_length = 256;
constexpr unsigned char guard_byte = 0xA5;

// Runs `pass` (which writes into the pointer it is given and returns how many bytes it wrote)
// on a buffer of `limit` bytes followed by guard bytes, and checks that it keeps to `limit`
// both in what it returns and in what it touches. Returns what it wrote.
template <typename Pass>
std::string run_guarded(const kernel& k, std::size_t limit, Pass pass)
{
    std::string output(limit + guard_length, static_cast<char>(guard_byte));
    std::size_t written = pass(reinterpret_cast<unsigned char*>(output.data()));
    EXPECT_LE(written, limit) << k.name;
    std::size_t touched = output.find_first_not_of(static_cast<char>(guard_byte), limit);
    EXPECT_EQ(touched, std::string::npos)
        << k.name << " wrote past the most it may write (" << limit << " bytes) at offset " << touched;
    output.resize(written < limit ? written : limit);
    return output;
}

}  // namespace test
}  // namespace quorvel

// Instantiates the value-parameterised test `fixture` (derived from test::EveryKernel) for every
// kernel available here.
#define QUORVEL_EVERY_KERNEL(prefix, fixture)                                                      \
    INSTANTIATE_TEST_SUITE_P(prefix, fixture,                                                      \
                             testing::ValuesIn(::host::available_kernels().begin(),                \
                                               ::host::available_kernels().end()),                 \
                             ::quorvel::test::kernel_test_name)
