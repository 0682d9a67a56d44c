// The word-per-line conversion: bytes in, one word per line out. No I/O and no allocation;
// the caller owns every buffer and carries the small state from one chunk to the next.
#pragma once

#include <array>
#include <cstddef>
#include <span>

namespace quorvel {

// The bytes read, converted and written at a time. Large enough that the system calls cost
// little next to the conversion, small enough that the two buffers stay in the CPU's cache.
constexpr std::size_t chunk_size = 128 * 1024;

// Space, tab, LF, CR and NUL separate words; every other byte value, 0x0B, 0x0C and 0x80 to
// 0xFF included, belongs to a word and is copied unchanged.
constexpr bool is_separator(unsigned char byte)
{
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r' || byte == '\0';
}

// What the bytes converted so far leave for the next chunk. Both start false.
struct chunk_state {
    // Inside a run of separators that follows a word: one line break is owed, and it is
    // written only when the next word begins, so that no line break trails the last word.
    bool pending_break = false;
    // The last byte converted was a word byte, so the next separator ends a word.
    bool in_word = false;
};

// The most a chunk of `length` bytes can produce: every byte kept, plus the line break owed
// from the chunk before. Output buffers are sized with this, and no kernel writes past it:
// the vector kernels store whole vectors beyond the bytes they keep, but only while a whole
// vector of input is left, so their stores end within this length too and no slack is needed.
constexpr std::size_t max_output_length(std::size_t length) { return length + 1; }

// Converts one chunk: writes the words of `input` to `output`, a single LF between two words,
// none before the first word of the whole stream and none after the last byte converted so
// far (it is kept in `state` instead). Returns the number of bytes written, at most
// max_output_length(length). Feeding a stream in any split into chunks gives the same bytes.
std::size_t convert_chunk_scalar(chunk_state& state, const unsigned char* input, std::size_t length,
                                 unsigned char* output);

// A conversion kernel: the same contract as convert_chunk_scalar, which every kernel must
// match byte for byte and state for state.
using chunk_converter = std::size_t (*)(chunk_state& state, const unsigned char* input,
                                        std::size_t length, unsigned char* output);

// The most a chunk of `length` bytes can produce with every line break stored as CR LF: the
// bytes of max_output_length, each of them a line break at worst. Output buffers for text stored
// the Windows way are sized with this; the vector kernels' whole-vector stores end within it.
constexpr std::size_t max_crlf_output_length(std::size_t length) { return 2 * max_output_length(length); }

// convert_chunk_scalar with every line break stored as CR LF, for a stream that stores text the
// Windows way: the same words, the same state, the same split into chunks, and a CR in front of
// each LF. Returns the number of bytes written, at most max_crlf_output_length(length).
std::size_t convert_chunk_crlf_scalar(chunk_state& state, const unsigned char* input,
                                      std::size_t length, unsigned char* output);

// The first 0x1A (Ctrl-Z) ends a text that Windows stores (see core/windows_text.h).
constexpr unsigned char end_of_text_byte = 0x1A;

// The position of the first end_of_text_byte in `input`, or `length` when it holds none.
std::size_t find_end_of_text_scalar(const unsigned char* input, std::size_t length);
using end_of_text_finder = std::size_t (*)(const unsigned char* input, std::size_t length);

// The most that `length` bytes can become with every LF stored as CR LF.
constexpr std::size_t max_text_length(std::size_t length) { return 2 * length; }

// Copies `input` to `output` with a CR put in front of every LF, and returns the number of
// bytes written, at most max_text_length(length). Writes nothing past that length.
std::size_t expand_line_breaks_scalar(const unsigned char* input, std::size_t length,
                                      unsigned char* output);
using line_break_expander = std::size_t (*)(const unsigned char* input, std::size_t length,
                                            unsigned char* output);

// A kernel, made for one instruction set: the conversion with LF line breaks and with CR LF
// ones, and the two passes of the Windows text rule over text that no kernel converted (the
// end of text in what was read, CR LF in messages).
struct kernel {
    const char* name;
    chunk_converter convert;
    chunk_converter convert_crlf;
    end_of_text_finder find_end_of_text;
    line_break_expander expand_line_breaks;
};

// What the host reports of the CPU's features, in the groups that the vector kernels' instruction
// sets need (src/host/cpu_features.cpp finds them). A group counts only when the CPU has all of
// it and, on x86, the operating system saves the registers it uses. The kernel list makes
// targets of them (cpu_targets); every group not reported stays false.
struct cpu_features {
    // x86, asked of the CPU itself (CPUID, XGETBV).
    bool ssse3 = false;     // SSE, SSE2, SSE3, SSSE3
    bool sse4 = false;      // SSE4.1, SSE4.2, PCLMULQDQ, AES-NI, POPCNT
    bool avx2 = false;      // AVX, AVX2, FMA, F16C, MOVBE, BMI1, BMI2, LZCNT; YMM saved
    bool avx512 = false;    // AVX-512 F, DQ, BW, VL; opmask and ZMM registers saved
    bool avx512_dl = false; // AVX-512 VBMI, VBMI2, GFNI, VAES, VPCLMULQDQ, VNNI, BITALG, VPOPCNTDQ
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
