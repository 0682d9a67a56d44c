// The list of conversion kernels: the vector kernels of this build that the CPU runs, then the
// portable scalar kernel, which every build has.
#include "core/kernel_list.h"

#if QUORVEL_SIMD
#include "core/simd_highway.h"
#endif

namespace quorvel {

kernel_list list_kernels([[maybe_unused]] const cpu_features& features)
{
    kernel_list list;
#if QUORVEL_SIMD
    list.count = highway_kernels_for(cpu_targets(features), list.kernels.data(),
                                     list.kernels.size() - 1);
#endif
    list.kernels[list.count++] = {"scalar", convert_chunk_scalar,
                                  convert_chunk_to_end_of_text_scalar,
                                  convert_chunk_crlf_to_end_of_text_scalar};
    return list;
}

}  // namespace quorvel
