// The vector kernel, written once with Google Highway and compiled for every x86 instruction
// set from SSSE3 to AVX-512, on 64-bit Arm for NEON and each SVE target, on 32-bit Arm for NEON
// (foreach_target); the CPU picks among them at run time. Nothing else is built with it: the
// kernel list names each target it holds, and every one of them is tested.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "core/simd_highway.cpp"
#include <hwy/foreach_target.h>  // must come before highway.h

#include <hwy/cache_control.h>
#include <hwy/highway.h>

#include "core/convert.h"
#include "core/kernel_list.h"
#include "core/simd_highway.h"

#include <cstddef>
#include <cstdint>

// Tables shared by every target; this file is compiled once per target, the tables once.
#ifndef QUORVEL_SIMD_HIGHWAY_TABLES
#define QUORVEL_SIMD_HIGHWAY_TABLES
namespace quorvel {
namespace {

// A table of 256 byte shuffles of `width` bytes each. The kernels index it as a plain array:
// on 32-bit x86, GCC does not inline a function compiled without the kernel's instruction set
// (std::array's operator[] among them) into the kernel, and each lookup would become a call.
template <std::size_t width>
struct shuffle_table {
    alignas(64) std::uint8_t entries[256][width];
};

// For each 8-bit keep mask, the positions of its set bits, lowest first: the byte shuffle that
// packs the kept bytes of 8 to the front.
constexpr shuffle_table<8> make_pack_shuffles()
{
    shuffle_table<8> table{};
    for (unsigned mask = 0; mask < 256; ++mask) {
        unsigned next = 0;
        for (unsigned bit = 0; bit < 8; ++bit)
            if (mask & (1u << bit)) table.entries[mask][next++] = static_cast<std::uint8_t>(bit);
    }
    return table;
}

constexpr shuffle_table<8> pack_shuffles = make_pack_shuffles();

// The CR LF shuffles pick from a vector holding 8 input bytes in lanes 0 to 7 and a CR and an LF
// in lanes 8 and 9.
constexpr std::uint8_t carriage_return_lane = 8;
constexpr std::uint8_t line_feed_lane = 9;

// For storing CR LF eight bytes at a time: the byte shuffle for each pattern of separators among
// the 8 bytes (bits 0 to 7) and the byte before them (bit 8). That pattern alone says which bytes
// are kept: a word byte is, as it is, and so is a separator after a word byte, as a line break:
// a CR and an LF. A separator after a separator is dropped. `lengths` holds the number of bytes
// each stores.
struct crlf_shuffle_table {
    alignas(64) std::uint8_t entries[512][16];
    std::uint8_t lengths[512];
};

constexpr crlf_shuffle_table make_crlf_shuffles()
{
    crlf_shuffle_table table{};
    for (unsigned pattern = 0; pattern < 512; ++pattern) {
        unsigned next = 0;
        bool after_separator = (pattern & 0x100) != 0;
        for (unsigned bit = 0; bit < 8; ++bit) {
            const bool separator = (pattern & (1u << bit)) != 0;
            if (separator && !after_separator) {
                table.entries[pattern][next++] = carriage_return_lane;
                table.entries[pattern][next++] = line_feed_lane;
            }
            if (!separator) table.entries[pattern][next++] = static_cast<std::uint8_t>(bit);
            after_separator = separator;
        }
        table.lengths[pattern] = static_cast<std::uint8_t>(next);
    }
    return table;
}

constexpr crlf_shuffle_table crlf_shuffles = make_crlf_shuffles();

// For storing CR LF with VBMI: each of 32 input bytes gets two output slots, a CR slot and then
// its own. Slot s of the 64 takes input byte s / 2 (an index below 64, into the bytes) when s is
// odd, and lane s / 2 of a second vector (an index from 64 up) when s is even: that vector holds
// the CRs, or for the slot mask, whether the byte is a kept line break. Row 1 does the same for
// the upper 32 input bytes.
struct crlf_slot_table {
    alignas(64) std::uint8_t entries[2][64];
};

constexpr crlf_slot_table make_crlf_slots()
{
    crlf_slot_table table{};
    for (unsigned half = 0; half < 2; ++half)
        for (unsigned slot = 0; slot < 64; ++slot)
            table.entries[half][slot] =
                static_cast<std::uint8_t>((slot % 2 == 1 ? 0 : 64) + 32 * half + slot / 2);
    return table;
}

constexpr crlf_slot_table crlf_slots = make_crlf_slots();

}  // namespace
}  // namespace quorvel
#endif

// Highway also compiles this file for its portable fallback (HWY_SCALAR, or HWY_EMU128), whose
// kernel nothing calls: the scalar kernel is the portable one. Nothing is compiled for it.
#if HWY_TARGET != HWY_SCALAR && HWY_TARGET != HWY_EMU128
HWY_BEFORE_NAMESPACE();
namespace quorvel {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// For each low nibble, the one byte with that nibble that is a separator (0x20 for nibble 0),
// or 0 where there is none. A byte v is a separator when table[v & 0x0F] == v, or v == 0:
// NUL shares its nibble with the space, and 0 never matches a byte with another nibble.
alignas(16) constexpr std::uint8_t separator_by_nibble[16] = {
    ' ', 0, 0, 0, 0, 0, 0, 0, 0, '\t', '\n', 0, 0, '\r', 0, 0,
};

// Text as Windows stores it (CR LF, the end of text at 0x1A), for the Windows programs, which
// leave their runtime's text mode to quorvel: there only x86 is built, and elsewhere those
// conversions are the scalar ones.
#undef QUORVEL_TEXT_VECTORS
#if HWY_ARCH_X86
#define QUORVEL_TEXT_VECTORS 1
#else
#define QUORVEL_TEXT_VECTORS 0
#endif

// Stores the lanes of `v` that `keep` selects, packed together, at `output`, and returns their
// number. May write a whole vector from `output`, past the packed bytes.
template <class D, class V, class M>
HWY_INLINE std::size_t store_kept(D d, V v, M keep, unsigned char* output)
{
#if HWY_TARGET == HWY_AVX3_DL
    // VBMI2 packs bytes in one instruction. Compressing in a register and storing the whole
    // vector is much faster than the compress instruction that stores to memory, which Zen 4
    // runs as a long microcoded sequence (docs/performance.md, "Which kernel runs").
    hn::StoreU(hn::Compress(v, keep), d, output);
    return hn::CountTrue(d, keep);
#else
    // Without VBMI2, Highway packs bytes by widening them (AVX-512) or through tables; eight
    // bytes at a time with one shuffle each, from a table of 256 shuffles, measured faster on
    // every other target (AVX-512 without VBMI2 included).
    constexpr std::size_t max_lanes = hn::MaxLanes(d);
    alignas(64) std::uint8_t bytes[max_lanes];
    std::uint8_t keep_bits[(max_lanes + 7) / 8];
    hn::Store(v, d, bytes);
    hn::StoreMaskBits(d, keep, keep_bits);
    const hn::CappedTag<std::uint8_t, 8> d8;
    std::size_t written = 0;
    for (std::size_t group = 0; group < hn::Lanes(d) / 8; ++group) {
        const unsigned bits = keep_bits[group];
        const auto packed = hn::TableLookupBytes(hn::LoadU(d8, bytes + 8 * group),
                                                 hn::Load(d8, pack_shuffles.entries[bits]));
        hn::StoreU(packed, d8, output + written);
        written += static_cast<std::size_t>(hwy::PopCount(bits));
    }
    return written;
#endif
}

#if QUORVEL_TEXT_VECTORS
#if HWY_TARGET == HWY_AVX3_DL
// The bytes of `v` that the conversion keeps, packed together at `output`, with a CR in front of
// each line break: a lane is kept unless it is a `separator` lane `after_separator`, and a kept
// separator, an LF in `v`, is a line break. Returns the number of bytes stored; may write two
// whole vectors past them.
//
// Each input byte gets a CR slot and a slot of its own (crlf_slots), 32 bytes to a vector of 64
// slots; a kept line break keeps both of its slots, any other kept byte only its own, and one
// compress in a register packs the slots kept, as in store_kept.
template <class V, class M>
HWY_INLINE std::size_t store_kept_crlf(V v, M separator, M after_separator, unsigned char* output)
{
    const auto keep = hn::Not(hn::And(separator, after_separator));
    const auto line_breaks = hn::AndNot(after_separator, separator);
    const __m512i carriage_returns = _mm512_set1_epi8('\r');
    const __m512i kept = _mm512_movm_epi8(keep.raw);
    const __m512i breaks = _mm512_movm_epi8(line_breaks.raw);
    std::size_t written = 0;
    for (std::size_t half = 0; half < 2; ++half) {
        const __m512i slots = _mm512_load_si512(crlf_slots.entries[half]);
        const __m512i spread = _mm512_permutex2var_epi8(v.raw, slots, carriage_returns);
        const __mmask64 wanted = _mm512_movepi8_mask(_mm512_permutex2var_epi8(kept, slots, breaks));
        _mm512_storeu_si512(output + written, _mm512_maskz_compress_epi8(wanted, spread));
        written += static_cast<std::size_t>(hwy::PopCount(static_cast<std::uint64_t>(wanted)));
    }
    return written;
}
#else
// The kept bytes of the vector of input at `input`, whose `separator` lanes are separators,
// packed together at `output` with every line break as CR LF, eight bytes at a time: one shuffle
// each from crlf_shuffles, picked by which of the 8 bytes and of the byte before them are
// separators. `before` says whether the byte before the vector is one, and then whether its last
// byte is. The 8 bytes come straight from the input, so that nothing but the separator mask
// lives from one group to the next (on 32-bit x86, whose 8 vector registers the mask, the
// constants and a second load one byte earlier had overflowed). Returns the position after the
// bytes stored; may write 16 bytes past it.
template <class D, class M>
HWY_INLINE unsigned char* store_kept_crlf(D d, const unsigned char* input, M separator,
                                          unsigned& before, unsigned char* output)
{
    constexpr std::size_t max_lanes = hn::MaxLanes(d);
    std::uint8_t separator_bits[(max_lanes + 7) / 8];
    hn::StoreMaskBits(d, separator, separator_bits);
    const hn::Full64<std::uint8_t> d8;
    const hn::Full128<std::uint8_t> d16;
    // CR in lane 0 and LF in lane 1, little-endian; lanes 8 and 9 once combined.
    const auto line_break = hn::BitCast(d8, hn::Set(hn::Full64<std::uint16_t>(), 0x0A0D));
    for (std::size_t group = 0; group < hn::Lanes(d) / 8; ++group) {
        const unsigned bits = separator_bits[group];
        const unsigned pattern = bits | before << 8;
        before = bits >> 7;
        const auto group_bytes = hn::Combine(d16, line_break, hn::LoadU(d8, input + 8 * group));
        const auto spread = hn::TableLookupBytes(group_bytes, hn::Load(d16, crlf_shuffles.entries[pattern]));
        hn::StoreU(spread, d16, output);
        output += crlf_shuffles.lengths[pattern];
    }
    return output;
}
#endif
#endif

// is_separator, compiled with this target's instruction set so that it is inlined (see
// shuffle_table).
HWY_INLINE bool separator_byte(unsigned char byte)
{
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r' || byte == '\0';
}

// How far ahead of the vector loop input is fetched into the cache. The hardware prefetcher
// alone left the narrower kernels waiting for memory; of the distances tried, this one measured
// best (docs/performance.md, "What makes it fast").
constexpr std::size_t prefetch_distance = 4096;

// The lanes of `bytes` that hold a separator.
template <class D, class V>
HWY_INLINE auto separators_in(D d, V bytes, V table)
{
    const V looked_up = hn::TableLookupBytes(table, hn::And(bytes, hn::Set(d, 0x0F)));
#if HWY_TARGET == HWY_SVE_256
    // GCC 12 compiles the Or of the two masks below, for 32-byte SVE, into code that covers
    // only the low 16 bytes of each vector (right at -O0, wrong from -O1 up). Without a mask
    // Or: min(looked_up ^ v, v) is 0 exactly when looked_up == v or v == 0.
    return hn::Eq(hn::Min(hn::Xor(looked_up, bytes), bytes), hn::Zero(d));
#else
    return hn::Or(hn::Eq(looked_up, bytes), hn::Eq(bytes, hn::Zero(d)));
#endif
}

// How a converting loop stores a line break: LF, or CR LF (the Windows text rule).
enum class line_break { lf, crlf };

// Where a converting loop's text ends: at the end of the input, or also at its first 0x1A (text
// read the Windows way).
enum class text_end { input, end_of_text_byte };

// The scalar kernel's rule, a vector at a time: a byte is kept unless it is a separator that
// follows a separator (or the start of the stream), and a kept separator is stored as a line
// break. Whether the previous byte was a separator comes from a second load one byte earlier, so
// nothing has to be shifted across lanes (where CR LF is stored eight bytes at a time, from the
// separator mask itself, bit by bit); the first byte of a chunk, whose predecessor is
// known only from `state`, goes through the byte-wise step, and so does the tail shorter than
// a vector. The compressed store writes a whole vector from the output position, past the
// bytes it keeps; the output position never runs ahead of the input position by more than
// the pending line break (for CR LF: by more than half the input again, as a line break
// needs a word byte before it), so even the last full vector stays inside max_output_length
// (max_crlf_output_length) of the chunk. Where text ends at a 0x1A, each vector is also compared
// with it; the vector that holds one ends the loop, and its bytes before the 0x1A go byte by
// byte, as the tail does.
template <line_break breaks, text_end ends>
HWY_INLINE std::size_t convert_chunk_storing(chunk_state& state, const unsigned char* input,
                                             std::size_t length, unsigned char* output)
{
    constexpr bool crlf = breaks == line_break::crlf;
    constexpr bool ends_at_byte = ends == text_end::end_of_text_byte;
    // Below AVX-512 with VBMI2, CR LF goes eight bytes at a time (store_kept_crlf).
    constexpr bool crlf_in_groups = crlf && QUORVEL_TEXT_VECTORS && HWY_TARGET != HWY_AVX3_DL;
    if (ends_at_byte && state.end_of_text) return 0;
    const hn::ScalableTag<std::uint8_t> d;
    const std::size_t lanes = hn::Lanes(d);
    const auto table = hn::LoadDup128(d, separator_by_nibble);
    const auto line_feed = hn::Set(d, '\n');

    std::size_t written = 0;
    if (crlf && state.pending_break) output[written++] = '\r';
    if (state.pending_break) output[written++] = '\n';
    bool in_word = state.in_word;
    auto convert_byte = [&](unsigned char byte) {
        bool is_word_byte = !separator_byte(byte);
        if (crlf) {
            output[written] = is_word_byte ? byte : '\r';
            output[written + 1] = '\n';
            written += is_word_byte ? 1 : (in_word ? 2 : 0);
        } else {
            output[written] = is_word_byte ? byte : '\n';
            written += static_cast<std::size_t>(is_word_byte || in_word);
        }
        in_word = is_word_byte;
    };
    // The input's end, and with it the text's, at the first 0x1A from `from` on.
    auto end_text_at_first_0x1a = [&](std::size_t from) {
        for (std::size_t i = from; i < length; ++i) {
            if (input[i] == end_of_text_byte) {
                length = i;
                state.end_of_text = true;
                return;
            }
        }
    };

    std::size_t i = 0;
    if (ends_at_byte && length > 0 && input[0] == end_of_text_byte) end_text_at_first_0x1a(0);
    if (length > 0) convert_byte(input[i++]);
    if (length >= lanes + 1) {
        [[maybe_unused]] const auto end_of_text = hn::Set(d, end_of_text_byte);
        if constexpr (crlf_in_groups) {
            // CR LF eight bytes at a time, with pointers rather than positions: on 32-bit x86
            // each register the loop frees is one less value kept on the stack.
#if QUORVEL_TEXT_VECTORS && HWY_TARGET != HWY_AVX3_DL
            unsigned separator_before = in_word ? 0 : 1;
            const unsigned char* next = input + i;
            const unsigned char* const last_vector = input + length - lanes;
            const unsigned char* const last_byte = input + length - 1;
            unsigned char* out = output + written;
            for (; next <= last_vector; next += lanes) {
                const std::size_t left = static_cast<std::size_t>(last_byte - next);
                hwy::Prefetch(next + (left < prefetch_distance ? left : prefetch_distance));
                const auto bytes = hn::LoadU(d, next);
                if constexpr (ends_at_byte) {
                    if (HWY_UNLIKELY(!hn::AllFalse(d, hn::Eq(bytes, end_of_text)))) break;
                }
                out =
                    store_kept_crlf(d, next, separators_in(d, bytes, table), separator_before, out);
            }
            i = static_cast<std::size_t>(next - input);
            written = static_cast<std::size_t>(out - output);
#endif
        } else {
            for (; i + lanes <= length; i += lanes) {
                const std::size_t ahead = i + prefetch_distance;
                hwy::Prefetch(input + (ahead < length ? ahead : length - 1));
                const auto bytes = hn::LoadU(d, input + i);
                if constexpr (ends_at_byte) {
                    if (HWY_UNLIKELY(!hn::AllFalse(d, hn::Eq(bytes, end_of_text)))) break;
                }
                const auto previous = hn::LoadU(d, input + i - 1);
                const auto separator = separators_in(d, bytes, table);
                const auto after_separator = separators_in(d, previous, table);
                const auto keep = hn::Not(hn::And(separator, after_separator));
                const auto converted = hn::IfThenElse(separator, line_feed, bytes);
#if QUORVEL_TEXT_VECTORS && HWY_TARGET == HWY_AVX3_DL
                if constexpr (crlf) {
                    written +=
                        store_kept_crlf(converted, separator, after_separator, output + written);
                    continue;
                }
#endif
                written += store_kept(d, converted, keep, output + written);
            }
        }
        in_word = !separator_byte(input[i - 1]);
    }
    if (ends_at_byte) end_text_at_first_0x1a(i);
    for (; i < length; ++i) convert_byte(input[i]);

    state.in_word = in_word;
    state.pending_break = !in_word && written > 0 && output[written - 1] == '\n';
    if (state.pending_break) written -= crlf ? 2 : 1;
    return written;
}

std::size_t convert_chunk(chunk_state& state, const unsigned char* input, std::size_t length,
                          unsigned char* output)
{
    return convert_chunk_storing<line_break::lf, text_end::input>(state, input, length, output);
}

// Where text is not stored a vector at a time (see QUORVEL_TEXT_VECTORS), these are the scalar
// kernel's.
std::size_t convert_chunk_to_end_of_text(chunk_state& state, const unsigned char* input,
                                         std::size_t length, unsigned char* output)
{
#if QUORVEL_TEXT_VECTORS
    return convert_chunk_storing<line_break::lf, text_end::end_of_text_byte>(state, input, length,
                                                                             output);
#else
    return convert_chunk_to_end_of_text_scalar(state, input, length, output);
#endif
}

std::size_t convert_chunk_crlf_to_end_of_text(chunk_state& state, const unsigned char* input,
                                              std::size_t length, unsigned char* output)
{
#if QUORVEL_TEXT_VECTORS
    return convert_chunk_storing<line_break::crlf, text_end::end_of_text_byte>(state, input, length,
                                                                               output);
#else
    return convert_chunk_crlf_to_end_of_text_scalar(state, input, length, output);
#endif
}

// The width of this target's vectors in bytes; for SVE, the length the CPU has.
std::size_t vector_bytes() { return hn::Lanes(hn::ScalableTag<std::uint8_t>()); }

// NOLINTNEXTLINE(google-readability-namespace-comments)
}  // namespace HWY_NAMESPACE
}  // namespace quorvel
HWY_AFTER_NAMESPACE();
#endif  // HWY_TARGET != HWY_SCALAR && HWY_TARGET != HWY_EMU128

#if HWY_ONCE
// The kernel list picks the targets from the features the host reports of the CPU (on x86 asked
// of the CPU itself, without libhwy; on Linux on Arm taken from what Linux reports). Nowhere
// does Highway's own dispatch choose: it may pick HWY_SCALAR, whose vectors of one byte the
// separator lookup cannot use, and a target the list does not name is a target no test reaches.
// src/CMakeLists.txt builds this file for x86 and for Linux on Arm only, the targets below.

namespace quorvel {
namespace {

// A target compiled in (or a null `convert` when the compiler cannot build it), with the
// name the kernel list shows.
struct compiled_kernel {
    std::int64_t target;
    const char* name;
    chunk_converter convert;
    chunk_converter convert_to_end_of_text;
    chunk_converter convert_crlf_to_end_of_text;
};

// The three functions of one target, in the order of compiled_kernel.
#define QUORVEL_TARGET_FUNCTIONS(TARGET)                                                   \
    HWY_CHOOSE_##TARGET(convert_chunk), HWY_CHOOSE_##TARGET(convert_chunk_to_end_of_text), \
        HWY_CHOOSE_##TARGET(convert_chunk_crlf_to_end_of_text)

#if HWY_ARCH_X86
// Each target needs every group of features it is compiled for, those of the targets below it
// included.
std::int64_t supported_targets(const cpu_features& f)
{
    const bool ssse3 = f.ssse3;
    const bool sse4 = ssse3 && f.sse4;
    const bool avx2 = sse4 && f.avx2;
    const bool avx3 = avx2 && f.avx512;
    const bool avx3_dl = avx3 && f.avx512_dl;
    return (ssse3 ? HWY_SSSE3 : 0) | (sse4 ? HWY_SSE4 : 0) | (avx2 ? HWY_AVX2 : 0) |
           (avx3 ? HWY_AVX3 : 0) | (avx3_dl ? HWY_AVX3_DL : 0);
}

// Every target compiled, the fastest first, with Highway's names for them: the kernel list
// takes the first the CPU runs. Not the widest first: AVX-512 without VBMI2 comes after AVX2.
// It packs the kept bytes eight at a time from the same table of shuffles as AVX2, so its
// wider vectors win nothing, and it measured slower than AVX2 on Zen 4; on the Intel CPUs that
// have it without VBMI2 (Skylake-SP, Cascade Lake) AVX-512 code also lowers the clock. With
// VBMI2 one instruction packs a whole vector, the fastest of all. docs/performance.md, "Which
// kernel runs", has the measurements; tests/unit/kernel_order_test.cpp holds the order for
// each kind of CPU.
constexpr compiled_kernel compiled_kernels[] = {
    {HWY_AVX3_DL, "highway-avx3_dl", QUORVEL_TARGET_FUNCTIONS(AVX3_DL)},
    {HWY_AVX2, "highway-avx2", QUORVEL_TARGET_FUNCTIONS(AVX2)},
    {HWY_AVX3, "highway-avx3", QUORVEL_TARGET_FUNCTIONS(AVX3)},
    {HWY_SSE4, "highway-sse4", QUORVEL_TARGET_FUNCTIONS(SSE4)},
    {HWY_SSSE3, "highway-ssse3", QUORVEL_TARGET_FUNCTIONS(SSSE3)},
};
#elif HWY_ARCH_ARM_A64 && HWY_OS_LINUX
// The same checks as Highway's, from the features Linux reports (the host reads them): its
// NEON target also uses the AES instructions, SVE2 the SVE2 AES ones. The fixed-width targets
// suit one vector length each, which SVE code reads from the CPU itself; SVE2_128 is SVE2 with
// 16-byte vectors (Neoverse N2), SVE_256 is SVE with 32-byte vectors (Neoverse V1).
// The SVE vector length of this CPU in bytes, or 0 when no SVE code was compiled. Only to be
// called when the CPU has SVE.
std::size_t sve_vector_bytes()
{
#if HWY_TARGETS & HWY_SVE
    return N_SVE::vector_bytes();
#else
    return 0;
#endif
}

std::int64_t supported_targets(const cpu_features& features)
{
    const bool neon = features.aes;
    const bool sve = features.sve;
    const bool sve2 = features.sve2 && features.sve_aes;
    const std::size_t sve_bytes = sve ? sve_vector_bytes() : 0;

    return (neon ? HWY_NEON : 0) | (sve ? HWY_SVE : 0) | (sve2 ? HWY_SVE2 : 0) |
           (sve && sve_bytes == 32 ? HWY_SVE_256 : 0) | (sve2 && sve_bytes == 16 ? HWY_SVE2_128 : 0);
}

// Every target compiled, in Highway's order of preference, with Highway's names for them.
constexpr compiled_kernel compiled_kernels[] = {
    {HWY_SVE2_128, "highway-sve2_128", QUORVEL_TARGET_FUNCTIONS(SVE2_128)},
    {HWY_SVE_256, "highway-sve_256", QUORVEL_TARGET_FUNCTIONS(SVE_256)},
    {HWY_SVE2, "highway-sve2", QUORVEL_TARGET_FUNCTIONS(SVE2)},
    {HWY_SVE, "highway-sve", QUORVEL_TARGET_FUNCTIONS(SVE)},
    {HWY_NEON, "highway-neon", QUORVEL_TARGET_FUNCTIONS(NEON)},
};
#elif HWY_ARCH_ARM_V7
// Highway's NEON target on 32-bit Arm is compiled for NEON with VFPv4 (its fused multiply-add),
// which Debian's armhf baseline (VFPv3-D16) lacks: the CPU must report both (Cortex-A7 and later
// do; Cortex-A8 and A9 have NEON with VFPv3 only, and get the scalar kernel).
std::int64_t supported_targets(const cpu_features& features)
{
    return features.neon && features.vfpv4 ? HWY_NEON : 0;
}

constexpr compiled_kernel compiled_kernels[] = {
    {HWY_NEON, "highway-neon", QUORVEL_TARGET_FUNCTIONS(NEON)},
};
#endif

}  // namespace

std::int64_t cpu_targets(const cpu_features& features) { return supported_targets(features); }

std::int64_t compiled_targets()
{
    std::int64_t targets = 0;
    for (const compiled_kernel& k : compiled_kernels)
        if (k.convert != nullptr && k.convert_to_end_of_text != nullptr &&
            k.convert_crlf_to_end_of_text != nullptr)
            targets |= k.target;
    return targets;
}

std::size_t highway_kernels_for(std::int64_t targets, kernel* kernels, std::size_t capacity)
{
    std::size_t count = 0;
    for (const compiled_kernel& k : compiled_kernels) {
        if ((compiled_targets() & targets & k.target) == 0 || count == capacity) continue;
        kernels[count++] = {k.name, k.convert, k.convert_to_end_of_text,
                            k.convert_crlf_to_end_of_text};
    }
    return count;
}

}  // namespace quorvel
#endif  // HWY_ONCE
