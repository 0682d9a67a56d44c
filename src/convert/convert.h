// The word-per-line conversion: bytes in, one word per line out. No I/O and no allocation;
// the caller owns every buffer and carries the small state from one chunk to the next.
#pragma once

#include <cstddef>
#include <span>

namespace quorvel {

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

struct kernel {
    const char* name;
    chunk_converter convert;
};

// The kernels this build has and this CPU can run, the fastest first; the portable scalar
// kernel is always there, last. Tests and benchmarks go through all of them.
std::span<const kernel> available_kernels();

}  // namespace quorvel
