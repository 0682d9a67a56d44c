// The Windows text rule, on top of a kernel's vector passes.
#include "core/windows_text.h"

namespace quorvel {
namespace {

// A slice grows piece by piece, each piece at most half the room left, since every byte of it
// may double. Once the room left takes only a piece this small, while more input waits, the
// slice ends: the next one starts with the whole room again.
constexpr std::size_t smallest_piece = 512;

}  // namespace

std::size_t text_of_read(windows_text_stream& stream, const unsigned char* bytes, std::size_t got)
{
    if (stream.end_of_text_read) return 0;
    std::size_t text_length = stream.k->find_end_of_text(bytes, got);
    stream.end_of_text_read = text_length < got;
    return text_length;
}

int store_text_with_crlf(windows_text_stream& stream, const unsigned char* text, std::size_t length,
                         stored_bytes_sink sink)
{
    for (std::size_t done = 0; done < length;) {
        crlf_slice slice = fill_crlf_slice(*stream.k, text + done, length - done, stream.room,
                                           sizeof stream.room);
        if (int error = sink.write(sink.context, stream.room, slice.produced)) return error;
        done += slice.consumed;
    }
    return 0;
}

crlf_slice fill_crlf_slice(const kernel& k, const unsigned char* input, std::size_t length,
                           unsigned char* output, std::size_t room)
{
    crlf_slice slice;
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
