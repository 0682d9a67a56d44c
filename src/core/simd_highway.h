// The vector kernels built with Google Highway, for the kernel list and its tests only.
#pragma once

#include "core/kernel_list.h"

#include <cstddef>
#include <cstdint>

namespace quorvel {

// Target sets are Highway's target bits (HWY_AVX2, HWY_NEON, ...), one kernel per target.

// The targets that this CPU runs, asked of the CPU itself on x86 (not of libhwy, see the
// source), taken from the features the operating system reports on Arm.
std::int64_t cpu_targets(const cpu_features& features);

// The targets that this build has a kernel for.
std::int64_t compiled_targets();

// Stores at most `capacity` kernels that a CPU running `targets` gets, the fastest first, and
// returns how many it stored: the order does not depend on the CPU at hand, so that it can
// be tested for every kind of CPU.
std::size_t highway_kernels_for(std::int64_t targets, kernel* kernels, std::size_t capacity);

}  // namespace quorvel
