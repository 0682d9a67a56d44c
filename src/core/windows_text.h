// The Windows text rule, for a stream whose host leaves it to quorvel: the first 0x1A (Ctrl-Z)
// ends the input, and every line break is stored as CR LF. CR LF read back needs no translation,
// as CR and LF both separate words. Pure code over buffers: the host reads and writes the bytes,
// this decides what of them is text and what is stored.
//
// The words of a conversion come with CR LF from the kernel itself (kernel::convert_crlf) and are
// stored as they are; only other text, such as the usage text, gets its CR LF here.
#pragma once

#include "core/convert.h"

#include <cstddef>

namespace quorvel {

// The room in which text other than converted words gets its CR LF: such text is short, and a
// longer one is stored a slice at a time.
constexpr std::size_t windows_text_room = 4096;

// What a stream that follows the rule keeps from one read or write to the next. Made when the
// stream is opened, never on the way of a conversion.
struct windows_text_stream {
    // The kernel whose passes find the 0x1A and store CR LF.
    const kernel* k = nullptr;
    // The stream's 0x1A has been read: nothing after it is text, in this read or any later one.
    bool end_of_text_read = false;
    unsigned char room[windows_text_room];
};

// The number of the `got` bytes just read into `bytes` that are text: those before the first
// 0x1A, and none once one has been read.
std::size_t text_of_read(windows_text_stream& stream, const unsigned char* bytes, std::size_t got);

// Where stored bytes go: the host's write of bytes as they are, or in a test a fake. It returns 0
// or an error number, and stores all the bytes or fails.
struct stored_bytes_sink {
    void* context;
    int (*write)(void* context, const unsigned char* bytes, std::size_t length);
};

// Stores `text` with every LF as CR LF through `sink`, a slice of the stream's room at a time.
// Returns 0, or the error number of the first failed write, after which nothing more is written.
int store_text_with_crlf(windows_text_stream& stream, const unsigned char* text, std::size_t length,
                         stored_bytes_sink sink);

// How much of the input a slice took and how much it made.
struct crlf_slice {
    std::size_t consumed = 0;
    std::size_t produced = 0;
};

// The least room a slice is made for, so that the output never lacks room for a byte.
constexpr std::size_t smallest_crlf_room = 2;

// Copies as much of `input` as fits into the `room` bytes of `output`, with every LF stored as
// CR LF, and says how much it took and made. Takes at least one byte when there is input and
// `room` is at least smallest_crlf_room, so a caller that writes out each slice and comes back
// for the rest always gets to the end. Writes nothing past `room`.
crlf_slice fill_crlf_slice(const kernel& k, const unsigned char* input, std::size_t length,
                           unsigned char* output, std::size_t room);

}  // namespace quorvel
