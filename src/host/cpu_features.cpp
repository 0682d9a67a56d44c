// What this CPU runs, as the kernel list needs to know it: on x86 asked of the CPU itself
// (CPUID, and XGETBV for the registers the operating system saves), on Linux on Arm taken from
// what Linux reports (AT_HWCAP, AT_HWCAP2), as Arm programs cannot read it from the CPU. Only
// the features are found here; which kernels they allow, and in which order, core decides.
//
// Highway's own detection lives in libhwy, whose loading alone costs every run of the program
// a timer calibration in a static constructor, more than converting a small input takes
// (docs/performance.md, "What makes it fast"). So nothing of libhwy is used, and this mirrors
// its checks, group by group of the features its targets are compiled for;
// tests/unit/cpu_detection_test.cpp compares the two.
#include "host/host.h"

#include <cstdint>

#if defined(__linux__) && (defined(__aarch64__) || defined(__arm__))
#include <sys/auxv.h>  // getauxval
#endif

namespace host {
namespace {

constexpr bool has_bits(std::uint64_t value, std::uint64_t bits) { return (value & bits) == bits; }

constexpr std::uint32_t bit(unsigned n) { return 1u << n; }

#if defined(__x86_64__) || defined(__i386__)
struct cpuid_registers {
    std::uint32_t eax, ebx, ecx, edx;
};

cpuid_registers cpuid(std::uint32_t leaf, std::uint32_t subleaf)
{
    cpuid_registers r;
    __asm__("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
    return r;
}

// The registers whose state the operating system saves (XCR0), or none when it says nothing.
std::uint32_t saved_register_state(const cpuid_registers& leaf1)
{
    if (!has_bits(leaf1.ecx, bit(27))) return 0;  // OSXSAVE: XGETBV may be used
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return low;
}

quorvel::cpu_features x86_features()
{
    quorvel::cpu_features features;
    if (cpuid(0, 0).eax < 7) return features;
    const cpuid_registers l1 = cpuid(1, 0);
    const cpuid_registers l7 = cpuid(7, 0);
    const bool lzcnt =
        cpuid(0x80000000, 0).eax >= 0x80000001 && has_bits(cpuid(0x80000001, 0).ecx, bit(5));
    const std::uint32_t xcr0 = saved_register_state(l1);

    // SSE, SSE2 / SSE3, SSSE3.
    features.ssse3 = has_bits(l1.edx, bit(25) | bit(26)) && has_bits(l1.ecx, bit(0) | bit(9));
    // SSE4.1, SSE4.2, PCLMULQDQ, AES-NI, and POPCNT, which the compiler's SSE4.2 implies and
    // emits (a virtual machine may hide it).
    features.sse4 = has_bits(l1.ecx, bit(19) | bit(20) | bit(1) | bit(25) | bit(23));
    // AVX, FMA, MOVBE, F16C / AVX2, BMI1, BMI2 / LZCNT, and the XMM and YMM state saved.
    features.avx2 = lzcnt && has_bits(l1.ecx, bit(28) | bit(12) | bit(22) | bit(29)) &&
                    has_bits(l7.ebx, bit(5) | bit(3) | bit(8)) && has_bits(xcr0, bit(1) | bit(2));
    // F, DQ, BW, VL, and the opmask and ZMM state saved.
    features.avx512 = has_bits(l7.ebx, bit(16) | bit(17) | bit(30) | bit(31)) &&
                      has_bits(xcr0, bit(5) | bit(6) | bit(7));
    // VBMI, VBMI2, GFNI, VAES, VPCLMULQDQ, VNNI, BITALG, VPOPCNTDQ. Highway also compiles its
    // AVX3_DL target with AVX-VNNI, which Ice Lake and Zen 4 lack, but the kernels hold no
    // AVX-VNNI instruction (tests/x86/check_disassembly.py proves it on the built program), so it
    // is not asked for.
    features.avx512_dl = has_bits(l7.ecx, bit(1) | bit(6) | bit(8) | bit(9) | bit(10) | bit(11) |
                                              bit(12) | bit(14));
    return features;
}
#endif

}  // namespace

quorvel::cpu_features reported_cpu_features()
{
#if defined(__x86_64__) || defined(__i386__)
    return x86_features();
#else
    quorvel::cpu_features features;
#if defined(__linux__) && defined(__aarch64__)
    const unsigned long hwcap = getauxval(AT_HWCAP);
    const unsigned long hwcap2 = getauxval(AT_HWCAP2);
    features.aes = (hwcap & HWCAP_AES) != 0;
    features.sve = (hwcap & HWCAP_SVE) != 0;
    features.sve2 = (hwcap2 & HWCAP2_SVE2) != 0;
    features.sve_aes = (hwcap2 & HWCAP2_SVEAES) != 0;
#elif defined(__linux__) && defined(__arm__)
    const unsigned long hwcap = getauxval(AT_HWCAP);
    features.neon = (hwcap & HWCAP_ARM_NEON) != 0;
    features.vfpv4 = (hwcap & HWCAP_ARM_VFPv4) != 0;
#endif
    return features;
#endif
}

}  // namespace host
