// The project's own CPU detection (core/simd_highway.cpp, which asks the CPU without libhwy)
// against Highway's (hwy::SupportedTargets in libhwy, linked into this test only): both must
// name the same targets among those the build has kernels for, except where a rule of the
// project's own deliberately differs; each such rule is named here.
#include "core/simd_highway.h"

#include <hwy/targets.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <string>

namespace quorvel {
namespace {

// The targets' names, for a readable failure: "AVX3_DL AVX2 ...".
std::string target_names(std::int64_t targets)
{
    std::string names;
    for (std::int64_t bit = 1; bit != 0 && bit <= targets; bit <<= 1)
        if (targets & bit) names += std::string(names.empty() ? "" : " ") + hwy::TargetName(bit);
    return names.empty() ? "(none)" : names;
}

TEST(cpu_detection, agrees_with_highway)
{
    const std::int64_t compiled = compiled_targets();
    if (compiled == 0) GTEST_SKIP() << "Highway's own dispatch picks the target in this build";
    const std::int64_t ours = cpu_targets() & compiled;
    const std::int64_t highways = hwy::SupportedTargets() & compiled;
    std::cout << "this CPU runs: " << target_names(ours) << "; Highway says "
              << target_names(highways) << '\n';
    EXPECT_EQ(target_names(ours), target_names(highways));
}

}  // namespace
}  // namespace quorvel
