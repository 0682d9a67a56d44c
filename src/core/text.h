// Text as Windows stores it, as pure passes over buffers: the first 0x1A (Ctrl-Z) ends the
// input, and every LF is stored as CR LF. A host whose streams store text that way applies them
// to what it reads and writes; the conversion never sees them. CR LF read back needs no pass
// of its own, as CR and LF both separate words.
#pragma once

#include "core/convert.h"

#include <cstddef>

namespace quorvel {

// What a stream read as text keeps from one read to the next: once its 0x1A has been read,
// nothing after it is text.
struct text_input {
    bool ended = false;
};

// The number of the `got` bytes just read from `input` that are text: those before the first
// 0x1A, and none once one has been read.
std::size_t take_text(const kernel& k, text_input& input, const unsigned char* bytes, std::size_t got);

// How much of the input a slice took and how much it made.
struct text_slice {
    std::size_t consumed = 0;
    std::size_t produced = 0;
};

// The least room a slice is made for, so that the output never lacks room for a byte.
constexpr std::size_t smallest_text_room = 2;

// Copies as much of `input` as fits into the `room` bytes of `output`, with every LF stored as
// CR LF, and says how much it took and made. Takes at least one byte when there is input and
// `room` is at least smallest_text_room, so a caller that writes out each slice and comes back
// for the rest always gets to the end. Writes nothing past `room`.
text_slice store_line_breaks(const kernel& k, const unsigned char* input, std::size_t length,
                             unsigned char* output, std::size_t room);

}  // namespace quorvel
