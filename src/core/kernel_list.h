// The conversion kernels of this build, and which of them a CPU runs: a kernel per instruction
// set, each with the conversions of core/convert.h, and the CPU's features that pick among them.
#pragma once

#include "core/convert.h"

#include <array>
#include <cstddef>
#include <span>

namespace quorvel {

// A conversion kernel: the same contract as convert_chunk_scalar (or its Windows forms), which
// every kernel must match byte for byte and state for state.
using chunk_converter = std::size_t (*)(chunk_state& state, const unsigned char* input,
                                        std::size_t length, unsigned char* output);

// A kernel, made for one instruction set: the conversion as bytes, and the two for text read the
// Windows way, whose first 0x1A ends it (found in the same pass), with LF line breaks and with
// CR LF ones.
struct kernel {
    const char* name;
    chunk_converter convert;
    chunk_converter convert_to_end_of_text;
    chunk_converter convert_crlf_to_end_of_text;
};

// What the host reports of the CPU's features, in the groups that the vector kernels' instruction
// sets need (src/host/cpu_features.cpp finds them). A group counts only when the CPU has all of
// it and, on x86, the operating system saves the registers it uses. The kernel list makes
// targets of them (cpu_targets); every group not reported stays false.
struct cpu_features {
    // x86, asked of the CPU itself (CPUID, XGETBV).
    bool ssse3 = false;      // SSE, SSE2, SSE3, SSSE3
    bool sse4 = false;       // SSE4.1, SSE4.2, PCLMULQDQ, AES-NI, POPCNT
    bool avx2 = false;       // AVX, AVX2, FMA, F16C, MOVBE, BMI1, BMI2, LZCNT; YMM saved
    bool avx512 = false;     // AVX-512 F, DQ, BW, VL; opmask and ZMM registers saved
    bool avx512_dl = false;  // AVX-512 VBMI, VBMI2, GFNI, VAES, VPCLMULQDQ, VNNI, BITALG, VPOPCNTDQ
    // Arm, as Linux reports them (AT_HWCAP, AT_HWCAP2).
    bool aes = false;      // 64-bit Arm: the AES instructions
    bool sve = false;      // 64-bit Arm: SVE
    bool sve2 = false;     // 64-bit Arm: SVE2
    bool sve_aes = false;  // 64-bit Arm: SVE2's AES instructions
    bool neon = false;     // 32-bit Arm: NEON
    bool vfpv4 = false;    // 32-bit Arm: VFPv4
};

// The kernels of this build that a CPU with these features runs, the fastest first; the
// portable scalar kernel is always there, last.
struct kernel_list {
    std::array<kernel, 8> kernels{};
    std::size_t count = 0;

    std::span<const kernel> all() const { return {kernels.data(), count}; }
};
kernel_list list_kernels(const cpu_features& features);

}  // namespace quorvel
