// The kernel list of the run: the one place that asks what this CPU runs, once.
#include "host/host.h"

namespace host {

std::span<const quorvel::kernel> available_kernels()
{
    static const quorvel::kernel_list list = quorvel::list_kernels(reported_cpu_features());
    return list.all();
}

const quorvel::kernel& fastest_kernel() { return available_kernels().front(); }

}  // namespace host
