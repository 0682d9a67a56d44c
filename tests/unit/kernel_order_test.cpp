// The order of the vector kernels, the fastest first, for each kind of CPU: the program runs the
// first kernel of its list, so a change to the list that reorders it shows here.
#include "core/simd_highway.h"
#include "host/host.h"

#include <hwy/targets.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

namespace quorvel {
namespace {

struct cpu_kind {
    const char* name;
    std::int64_t targets;                   // what the CPU runs, as Highway's target bits
    std::vector<std::string> kernels;       // the kernels it gets, the fastest first
};

#if HWY_ARCH_X86
constexpr std::int64_t sse4 = HWY_SSSE3 | HWY_SSE4;
constexpr std::int64_t avx2 = sse4 | HWY_AVX2;
constexpr std::int64_t avx3 = avx2 | HWY_AVX3;

// AVX-512 without VBMI2 after AVX2: it measured no faster (docs/performance.md).
const cpu_kind cpu_kinds[] = {
    {"AVX-512 with VBMI2 (Ice Lake, Sapphire Rapids, Zen 4)", avx3 | HWY_AVX3_DL,
     {"highway-avx3_dl", "highway-avx2", "highway-avx3", "highway-sse4", "highway-ssse3"}},
    {"AVX-512 without VBMI2 (Skylake-SP, Cascade Lake)", avx3,
     {"highway-avx2", "highway-avx3", "highway-sse4", "highway-ssse3"}},
    {"AVX2 (Haswell to Alder Lake, Zen 1 to 3)", avx2,
     {"highway-avx2", "highway-sse4", "highway-ssse3"}},
    {"SSE4 (Nehalem, Silvermont)", sse4, {"highway-sse4", "highway-ssse3"}},
    {"SSSE3 (Core 2, Bonnell)", HWY_SSSE3, {"highway-ssse3"}},
    {"no SSSE3", 0, {}},
};
#elif HWY_ARCH_ARM_A64
constexpr std::int64_t sve = HWY_NEON | HWY_SVE;
constexpr std::int64_t sve2 = sve | HWY_SVE2;

// Highway's own order: a fixed vector length first, then SVE2, SVE, NEON.
const cpu_kind cpu_kinds[] = {
    {"SVE2 with 16-byte vectors (Neoverse N2)", sve2 | HWY_SVE2_128,
     {"highway-sve2_128", "highway-sve2", "highway-sve", "highway-neon"}},
    {"SVE with 32-byte vectors (Neoverse V1)", sve | HWY_SVE_256,
     {"highway-sve_256", "highway-sve", "highway-neon"}},
    {"SVE2 of another length", sve2, {"highway-sve2", "highway-sve", "highway-neon"}},
    {"SVE with 64-byte vectors (A64FX)", sve, {"highway-sve", "highway-neon"}},
    {"NEON (Neoverse N1, Cortex-A76)", HWY_NEON, {"highway-neon"}},
};
#elif HWY_ARCH_ARM_V7
const cpu_kind cpu_kinds[] = {
    {"NEON with VFPv4 (Cortex-A7 and later)", HWY_NEON, {"highway-neon"}},
    {"without NEON or VFPv4 (Cortex-A8, A9)", 0, {}},
};
#endif

std::vector<std::string> kernel_names(std::int64_t targets)
{
    std::array<kernel, 16> kernels{};
    std::size_t count = highway_kernels_for(targets, kernels.data(), kernels.size());
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) names.emplace_back(kernels[i].name);
    return names;
}

TEST(kernel_order, fastest_first_for_each_kind_of_cpu)
{
    // A build lacks some targets (32-bit x86 has no AVX-512): those drop out, and the order of
    // the others stays.
    const std::vector<std::string> compiled = kernel_names(compiled_targets());
    for (const cpu_kind& cpu : cpu_kinds) {
        SCOPED_TRACE(cpu.name);
        std::vector<std::string> expected;
        std::copy_if(cpu.kernels.begin(), cpu.kernels.end(), std::back_inserter(expected),
                     [&](const std::string& name) {
                         return std::find(compiled.begin(), compiled.end(), name) != compiled.end();
                     });
        EXPECT_EQ(kernel_names(cpu.targets), expected);
    }
}

#if HWY_ARCH_X86
// What the host reports becomes targets: each needs its own group of features and those of the
// targets below it, so that a CPU (or a virtual machine) reporting AVX-512 without AVX2, say,
// gets no AVX-512 kernel.
TEST(kernel_order, each_x86_target_needs_the_features_below_it)
{
    struct features_case {
        const char* name;
        cpu_features features;
        std::int64_t targets;
    };
    const features_case cases[] = {
        {"none", {}, 0},
        {"SSSE3", {.ssse3 = true}, HWY_SSSE3},
        {"SSE4 without SSSE3", {.sse4 = true}, 0},
        {"AVX2", {.ssse3 = true, .sse4 = true, .avx2 = true}, avx2},
        {"AVX2 without SSE4", {.ssse3 = true, .avx2 = true}, HWY_SSSE3},
        {"AVX-512", {.ssse3 = true, .sse4 = true, .avx2 = true, .avx512 = true}, avx3},
        {"AVX-512 without AVX2 (YMM state not saved)",
         {.ssse3 = true, .sse4 = true, .avx512 = true, .avx512_dl = true}, sse4},
        {"AVX-512 with VBMI2",
         {.ssse3 = true, .sse4 = true, .avx2 = true, .avx512 = true, .avx512_dl = true}, avx3 | HWY_AVX3_DL},
        {"VBMI2 without AVX-512", {.ssse3 = true, .sse4 = true, .avx2 = true, .avx512_dl = true}, avx2},
    };
    for (const features_case& c : cases) EXPECT_EQ(cpu_targets(c.features), c.targets) << c.name;
}
#endif

// The list the program uses is this CPU's entry of the same order, then the scalar kernel.
TEST(kernel_order, available_kernels_follow_the_order)
{
    std::vector<std::string> expected = kernel_names(cpu_targets(host::reported_cpu_features()));
    expected.emplace_back("scalar");
    std::vector<std::string> listed;
    for (const kernel& k : host::available_kernels()) listed.emplace_back(k.name);
    EXPECT_EQ(listed, expected);
}

}  // namespace
}  // namespace quorvel
