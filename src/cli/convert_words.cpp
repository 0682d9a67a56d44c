// The conversion loop: read a chunk, convert it, write what it produced, until the end.
#include "cli/convert_words.h"

#include "core/convert.h"

#include <cstddef>

namespace quorvel {
namespace {

// Room left in the text buffer below which it is written out rather than filled further.
constexpr std::size_t smallest_piece_room = 8 * 1024;

// Writes the converted bytes, with every line break stored as CR LF when the output's text is
// quorvel's to translate. The CR LF text is made in the input buffer, whose chunk has been
// converted by now, so no memory is added for it: a piece of the output at most half as long as
// the room left always fits, as a piece at most doubles; the buffer is written out when it is
// full but for less than smallest_piece_room, and at the end. A chunk of words on lines of
// their own (about 12 % longer with CR LF) takes two writes.
host::error_number write_converted(host::stream output, const kernel& k, const unsigned char* bytes,
                                   std::size_t length, conversion_buffers& buffers)
{
    if (!output.translate_text) return host::write_all(output, bytes, length);
    unsigned char* const text = buffers.input;
    constexpr std::size_t capacity = sizeof buffers.input;
    static_assert(capacity >= 2 * smallest_piece_room);
    std::size_t filled = 0;
    for (std::size_t done = 0; done < length;) {
        std::size_t room = capacity - filled;
        std::size_t piece = length - done < room / 2 ? length - done : room / 2;
        filled += k.expand_line_breaks(bytes + done, piece, text + filled);
        done += piece;
        if (done == length || capacity - filled < smallest_piece_room) {
            if (host::error_number error = host::write_all(output, text, filled)) return error;
            filled = 0;
        }
    }
    return 0;
}

}  // namespace

// Each chunk's output is written before the next read, so a line typed at a terminal comes
// out at once and memory stays constant whatever the length of a word or of the input. An
// input whose text quorvel translates ends at its first 0x1A: the chunk is converted up to
// there, and nothing more is read.
host::error_number convert_words(host::stream output, host::stream input,
                                 conversion_buffers& buffers)
{
    chunk_state state;
    const kernel& k = available_kernels().front();
    for (;;) {
        std::size_t got = 0;
        host::error_number error =
            host::read_some(input, buffers.input, sizeof buffers.input, &got);
        if (error != 0) return error;
        if (got == 0) return 0;
        bool end_of_text = false;
        if (input.translate_text) {
            std::size_t text_length = k.find_end_of_text(buffers.input, got);
            end_of_text = text_length < got;
            got = text_length;
        }
        std::size_t produced = k.convert(state, buffers.input, got, buffers.output);
        if (produced > 0) {
            error = write_converted(output, k, buffers.output, produced, buffers);
            if (error != 0) return error;
        }
        if (end_of_text) return 0;
    }
}

host::error_number write_text(host::stream output, const char* text, std::size_t length)
{
    auto bytes = reinterpret_cast<const unsigned char*>(text);
    if (!output.translate_text) return host::write_all(output, bytes, length);
    constexpr std::size_t slice = 256;
    unsigned char expanded[max_text_length(slice)];
    for (std::size_t done = 0; done < length; done += slice) {
        std::size_t piece = length - done < slice ? length - done : slice;
        std::size_t expanded_length = expand_line_breaks_scalar(bytes + done, piece, expanded);
        if (host::error_number error = host::write_all(output, expanded, expanded_length)) return error;
    }
    return 0;
}

}  // namespace quorvel
