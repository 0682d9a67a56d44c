// The Windows text passes, a slice at a time, on top of a kernel's vector passes.
#include "core/text.h"

namespace quorvel {
namespace {

// A slice grows piece by piece, each piece at most half the room left, since every byte of it
// may double. Once the room left takes only a piece this small, while more input waits, the
// slice ends: the next one starts with the whole room again.
constexpr std::size_t smallest_piece = 512;

}  // namespace

std::size_t take_text(const kernel& k, text_input& input, const unsigned char* bytes, std::size_t got)
{
    if (input.ended) return 0;
    std::size_t text_length = k.find_end_of_text(bytes, got);
    input.ended = text_length < got;
    return text_length;
}

text_slice store_line_breaks(const kernel& k, const unsigned char* input, std::size_t length,
                             unsigned char* output, std::size_t room)
{
    text_slice slice;
    for (;;) {
        std::size_t left = length - slice.consumed;
        std::size_t half_room = (room - slice.produced) / 2;
        std::size_t piece = left < half_room ? left : half_room;
        if (piece == 0) return slice;
        if (piece < left && piece < smallest_piece && slice.consumed > 0) return slice;
        slice.produced += k.expand_line_breaks(input + slice.consumed, piece, output + slice.produced);
        slice.consumed += piece;
    }
}

}  // namespace quorvel
