// The project's own CPU detection (host/cpu_features.cpp, which asks the CPU without libhwy, or
// on Arm takes what Linux reports) against Highway's (hwy::SupportedTargets in libhwy, linked
// into this test only): both must name the same targets among those the build has kernels for.
// Targets without a kernel here, such as Highway's scalar fallbacks, are left out of the
// comparison; no other rule differs. A rule added later is to be named here, and the targets it
// concerns taken out of both sides below with its name in a comment.
#include "core/simd_highway.h"
#include "host/host.h"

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
    const std::int64_t ours = cpu_targets(host::reported_cpu_features()) & compiled;
    const std::int64_t highways = hwy::SupportedTargets() & compiled;
    std::cout << "this CPU runs: " << target_names(ours) << "; Highway says "
              << target_names(highways) << '\n';
    EXPECT_EQ(target_names(ours), target_names(highways));
}

}  // namespace
}  // namespace quorvel
