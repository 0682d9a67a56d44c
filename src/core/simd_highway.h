// The vector kernels built with Google Highway, for the kernel list only.
#pragma once

#include "core/convert.h"

#include <cstddef>

namespace quorvel {

// Stores at most `capacity` vector kernels that this CPU can run, the fastest first, and
// returns how many it stored.
std::size_t highway_kernels(kernel* kernels, std::size_t capacity);

}  // namespace quorvel
