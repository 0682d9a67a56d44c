// The list of conversion kernels: the vector kernels of this build that the CPU runs, then the
// portable scalar kernel, which every build has.
#include "core/convert.h"

#if QUORVEL_SIMD
#include "core/simd_highway.h"
#endif

#include <array>
#include <cstddef>

namespace quorvel {
namespace {

struct kernel_list {
    std::array<kernel, 8> kernels{};
    std::size_t count = 0;
};

kernel_list find_kernels()
{
    kernel_list list;
#if QUORVEL_SIMD
    list.count = highway_kernels(list.kernels.data(), list.kernels.size() - 1);
#endif
    list.kernels[list.count++] = {"scalar", convert_chunk_scalar, find_end_of_text_scalar,
                                  expand_line_breaks_scalar};
    return list;
}

}  // namespace

// The CPU is asked once, on the first call; the list never changes after that.
std::span<const kernel> available_kernels()
{
    static const kernel_list list = find_kernels();
    return {list.kernels.data(), list.count};
}

}  // namespace quorvel
