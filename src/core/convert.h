// The word-per-line conversion: bytes in, one word per line out. No I/O and no allocation;
// the caller owns every buffer and carries the small state from one chunk to the next.
#pragma once

#include <cstddef>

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

// What the bytes converted so far leave for the next chunk. All start false.
struct chunk_state {
    // Inside a run of separators that follows a word: one line break is owed, and it is
    // written only when the next word begins, so that no line break trails the last word.
    bool pending_break = false;
    // The last byte converted was a word byte, so the next separator ends a word.
    bool in_word = false;
    // Only where the text ends at its first 0x1A (Windows): that byte has been met, and
    // nothing after it is text.
    bool end_of_text = false;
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

// The most a chunk of `length` bytes can produce with every line break stored as CR LF: the
// bytes of max_output_length, each of them a line break at worst. Output buffers for text stored
// the Windows way are sized with this; the vector kernels' whole-vector stores end within it.
constexpr std::size_t max_crlf_output_length(std::size_t length) { return 2 * max_output_length(length); }

// Windows stores text with its own rule: the first 0x1A (Ctrl-Z) ends it, and every line break
// is stored as CR LF. CR LF read back needs no translation, as CR and LF both separate words.
constexpr unsigned char end_of_text_byte = 0x1A;

// convert_chunk_scalar for text read the Windows way: the bytes from the stream's first 0x1A on
// are no text. A chunk that holds it is converted up to it and sets `state.end_of_text`; a
// chunk converted after that yields nothing. The same words, the same state and the same split
// into chunks as convert_chunk_scalar up to there.
std::size_t convert_chunk_to_end_of_text_scalar(chunk_state& state, const unsigned char* input,
                                                std::size_t length, unsigned char* output);

// convert_chunk_to_end_of_text_scalar with every line break stored as CR LF, for a stream that
// stores text the Windows way: a CR in front of each LF. Returns the number of bytes written, at
// most max_crlf_output_length(length).
std::size_t convert_chunk_crlf_to_end_of_text_scalar(chunk_state& state, const unsigned char* input,
                                                     std::size_t length, unsigned char* output);

}  // namespace quorvel
