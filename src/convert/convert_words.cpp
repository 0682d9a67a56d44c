// The conversion loop: read a chunk, convert it, write what it produced, until the end.
#include "convert/convert_words.h"

#include "convert/convert.h"

#include <cstddef>

namespace quorvel {
namespace {

// Writes the converted bytes, with every line break stored as CR LF when the output's text is
// quorvel's to translate.
host::error_number write_converted(host::stream output, const kernel& k, const unsigned char* bytes,
                                   std::size_t length, conversion_buffers& buffers)
{
    if (!output.translate_text) return host::write_all(output, bytes, length);
    std::size_t text_length = k.expand_line_breaks(bytes, length, buffers.text);
    return host::write_all(output, buffers.text, text_length);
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
