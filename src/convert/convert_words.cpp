// The conversion loop: read a chunk, convert it, write what it produced, until the end.
#include "convert/convert_words.h"

#include "convert/convert.h"

#include <cstddef>

namespace quorvel {

// Each chunk's output is written before the next read, so a line typed at a terminal comes
// out at once and memory stays constant whatever the length of a word or of the input.
host::error_number convert_words(host::stream output, host::stream input,
                                 conversion_buffers& buffers)
{
    chunk_state state;
    const chunk_converter convert_chunk = available_kernels().front().convert;
    for (;;) {
        std::size_t got = 0;
        host::error_number error =
            host::read_some(input, buffers.input, sizeof buffers.input, &got);
        if (error != 0) return error;
        if (got == 0) return 0;
        std::size_t produced = convert_chunk(state, buffers.input, got, buffers.output);
        if (produced == 0) continue;
        error = host::write_all(output, buffers.output, produced);
        if (error != 0) return error;
    }
}

}  // namespace quorvel
