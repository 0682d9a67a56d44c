// The portable conversion kernel: plain, branch-free byte by byte code that every other
// kernel is tested against.
#include "core/convert.h"

#include <array>
#include <cstring>

namespace quorvel {
namespace {

// Each byte as it appears in the output: a separator becomes LF, a word byte stays itself.
constexpr std::array<unsigned char, 256> make_output_bytes()
{
    std::array<unsigned char, 256> table{};
    for (unsigned value = 0; value < 256; ++value) {
        auto byte = static_cast<unsigned char>(value);
        table[value] = is_separator(byte) ? static_cast<unsigned char>('\n') : byte;
    }
    return table;
}

constexpr std::array<unsigned char, 256> output_bytes = make_output_bytes();

// The same with CR for a separator: the first byte of a CR LF line break.
constexpr std::array<unsigned char, 256> make_crlf_output_bytes()
{
    std::array<unsigned char, 256> table = make_output_bytes();
    for (unsigned char& byte : table)
        if (byte == '\n') byte = '\r';
    return table;
}

constexpr std::array<unsigned char, 256> crlf_output_bytes = make_crlf_output_bytes();

// 1 for a word byte, 0 for a separator: added to the output position without a comparison.
constexpr std::array<unsigned char, 256> make_word_flags()
{
    std::array<unsigned char, 256> table{};
    for (unsigned value = 0; value < 256; ++value)
        table[value] = !is_separator(static_cast<unsigned char>(value));
    return table;
}

constexpr std::array<unsigned char, 256> word_flags = make_word_flags();

}  // namespace

// Every byte is stored, but the output position only advances for a word byte or for the
// first separator after a word, which is stored as LF. Leading separators therefore vanish
// and a run of separators leaves one LF. The LF of a run still open at the end of the chunk
// is taken back into `state` so that none trails the last word; the next chunk puts it back
// in front of its output and takes it back again if no word follows.
std::size_t convert_chunk_scalar(chunk_state& state, const unsigned char* input, std::size_t length,
                                 unsigned char* output)
{
    std::size_t written = 0;
    if (state.pending_break) output[written++] = '\n';
    unsigned in_word = state.in_word;
    for (std::size_t i = 0; i < length; ++i) {
        unsigned char byte = input[i];
        unsigned is_word_byte = word_flags[byte];
        output[written] = output_bytes[byte];
        written += is_word_byte | in_word;
        in_word = is_word_byte;
    }
    state.in_word = in_word != 0;
    state.pending_break = !in_word && written > 0 && output[written - 1] == '\n';
    if (state.pending_break) --written;
    return written;
}

namespace {

// The same steps with a CR LF where convert_chunk_scalar stores an LF: a separator stores CR at
// the output position and LF after it, and the position moves past both only for the first
// separator after a word. A run still open at the end is taken back whole, both bytes.
std::size_t convert_chunk_crlf_scalar(chunk_state& state, const unsigned char* input,
                                      std::size_t length, unsigned char* output)
{
    std::size_t written = 0;
    if (state.pending_break) {
        output[written++] = '\r';
        output[written++] = '\n';
    }
    unsigned in_word = state.in_word;
    for (std::size_t i = 0; i < length; ++i) {
        unsigned char byte = input[i];
        unsigned is_word_byte = word_flags[byte];
        output[written] = crlf_output_bytes[byte];
        output[written + 1] = '\n';
        written += is_word_byte | ((in_word & (is_word_byte ^ 1u)) << 1);
        in_word = is_word_byte;
    }
    state.in_word = in_word != 0;
    state.pending_break = !in_word && written > 0 && output[written - 1] == '\n';
    if (state.pending_break) written -= 2;
    return written;
}

// The text of a chunk read the Windows way: the bytes before its first 0x1A, none once the
// stream's 0x1A has been met. Sets state.end_of_text where the text ends.
std::size_t text_length(chunk_state& state, const unsigned char* input, std::size_t length)
{
    if (state.end_of_text) return 0;
    const void* end = std::memchr(input, end_of_text_byte, length);
    if (end == nullptr) return length;
    state.end_of_text = true;
    return static_cast<std::size_t>(static_cast<const unsigned char*>(end) - input);
}

}  // namespace

std::size_t convert_chunk_to_end_of_text_scalar(chunk_state& state, const unsigned char* input,
                                                std::size_t length, unsigned char* output)
{
    return convert_chunk_scalar(state, input, text_length(state, input, length), output);
}

std::size_t convert_chunk_crlf_to_end_of_text_scalar(chunk_state& state, const unsigned char* input,
                                                     std::size_t length, unsigned char* output)
{
    return convert_chunk_crlf_scalar(state, input, text_length(state, input, length), output);
}

}  // namespace quorvel
