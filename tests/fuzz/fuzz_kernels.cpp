// Differential fuzzing of the conversion kernels: each kernel of host::available_kernels() converts
// the same bytes, cut into chunks the fuzz input chooses, as bytes and as text read the Windows
// way (ended by its first 0x1A) with LF line breaks and with CR LF ones, and must agree chunk for
// chunk, in output and in state, with a reference simple enough to be right by inspection.
#include "core/convert.h"
#include "core/kernel_list.h"
#include "host/host.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using quorvel::chunk_state;

// The reference, one byte at a time: a word byte first pays the line break owed by the run of
// separators before it (only owed after a word), then is copied; a separator after a word
// makes a line break owed.
// Text read the Windows way (`text`) ends at its first 0x1A: nothing from there on is converted.
std::size_t reference_convert(chunk_state& state, const unsigned char* input, std::size_t length,
                              unsigned char* output, bool text, bool crlf)
{
    std::size_t written = 0;
    for (std::size_t i = 0; i < length && !state.end_of_text; ++i) {
        if (text && input[i] == 0x1A) {
            state.end_of_text = true;
            break;
        }
        bool is_separator = input[i] == ' ' || input[i] == '\t' || input[i] == '\n' ||
                            input[i] == '\r' || input[i] == '\0';
        if (is_separator) {
            if (state.in_word) state.pending_break = true;
            state.in_word = false;
            continue;
        }
        if (state.pending_break && crlf) output[written++] = '\r';
        if (state.pending_break) output[written++] = '\n';
        state.pending_break = false;
        state.in_word = true;
        output[written++] = input[i];
    }
    return written;
}

// The whole text's expected output, by a second, independent route: cut at separators, drop
// the empty pieces, join the words with LF.
std::string split_and_join(const std::string& text, bool crlf)
{
    std::string result;
    std::string word;
    for (char c : text + ' ') {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\0') {
            word += c;
            continue;
        }
        if (word.empty()) continue;
        if (!result.empty()) result += crlf ? "\r\n" : "\n";
        result += word;
        word.clear();
    }
    return result;
}

[[noreturn]] void fail(const char* kernel, std::size_t chunk, const char* what)
{
    std::fprintf(stderr, "kernel %s, chunk %zu: %s\n", kernel, chunk, what);
    std::abort();
}

// How the fuzz input is read: byte 0 says how many chunk lengths follow byte 1 (0 to 15);
// byte 1 says where in its buffer each chunk and its output start (0 to 63 bytes past a fresh
// allocation, so that vector code meets every alignment up to 64 bytes). The chunk lengths are
// used in turn, over and over, until the text (all bytes after them) is used up; a length
// byte b gives a chunk of b * 4 + (b & 3) bytes, which covers empty chunks, tiny ones and ones
// of several vector blocks.
struct plan {
    std::vector<std::size_t> chunk_lengths;
    std::size_t misalignment = 0;
    std::string text;
};

plan read_plan(const std::uint8_t* data, std::size_t size)
{
    plan p;
    if (size < 2) return p;
    std::size_t count = data[0] & 15u;
    p.misalignment = data[1] & 63u;
    std::size_t i = 2;
    for (; i < size && p.chunk_lengths.size() < count; ++i) {
        p.chunk_lengths.push_back(data[i] * 4u + (data[i] & 3u));
    }
    p.text.assign(reinterpret_cast<const char*>(data + i), size - i);
    return p;
}

// The chunks' lengths for this text: the planned lengths in turn; when a whole round of them
// consumes nothing (all zero), or there are none, the rest goes in one chunk.
std::vector<std::size_t> cut(const plan& p)
{
    std::vector<std::size_t> lengths;
    std::size_t left = p.text.size();
    while (left > 0) {
        std::size_t consumed = 0;
        for (std::size_t length : p.chunk_lengths) {
            std::size_t take = length < left ? length : left;
            lengths.push_back(take);
            left -= take;
            consumed += take;
        }
        if (consumed == 0) {
            lengths.push_back(left);
            left = 0;
        }
    }
    if (lengths.empty()) lengths.push_back(0);
    return lengths;
}

// The three conversions of a kernel: bytes, text with LF line breaks, text with CR LF ones.
enum class form { bytes, text, text_crlf };

void check_kernel(const quorvel::kernel& kernel, form f, const plan& p,
                  const std::vector<std::size_t>& lengths)
{
    const bool text = f != form::bytes;
    const bool crlf = f == form::text_crlf;
    const quorvel::chunk_converter convert = f == form::bytes  ? kernel.convert
                                             : f == form::text ? kernel.convert_to_end_of_text
                                                               : kernel.convert_crlf_to_end_of_text;
    const std::string name = std::string(kernel.name) + (f == form::text ? " to 0x1A"
                                                         : crlf          ? " to 0x1A with CR LF"
                                                                         : "");
    chunk_state state;
    chunk_state expected_state;
    std::string whole;
    std::size_t begin = 0;
    for (std::size_t chunk = 0; chunk < lengths.size(); ++chunk) {
        const std::size_t length = lengths[chunk];
        const std::size_t capacity =
            crlf ? quorvel::max_crlf_output_length(length) : quorvel::max_output_length(length);
        // Each buffer is its own allocation of exactly the size the contract allows (after the
        // chosen misalignment), so AddressSanitizer catches a read or write one byte past it.
        auto input_block = std::make_unique<unsigned char[]>(p.misalignment + length);
        unsigned char* input = input_block.get() + p.misalignment;
        std::memcpy(input, p.text.data() + begin, length);
        auto output_block = std::make_unique<unsigned char[]>(p.misalignment + capacity);
        unsigned char* output = output_block.get() + p.misalignment;
        std::memset(output, 0xA5, capacity);  // never taken for output a kernel did not write
        std::vector<unsigned char> expected(capacity);

        std::size_t produced = convert(state, input, length, output);
        auto original = reinterpret_cast<const unsigned char*>(p.text.data()) + begin;
        std::size_t expected_length =
            reference_convert(expected_state, original, length, expected.data(), text, crlf);
        if (produced > capacity) fail(name.c_str(), chunk, "output longer than the most it may be");
        if (produced != expected_length) fail(name.c_str(), chunk, "output length differs from the reference");
        if (std::memcmp(output, expected.data(), produced) != 0) {
            fail(name.c_str(), chunk, "output differs from the reference");
        }
        if (state.pending_break != expected_state.pending_break ||
            state.in_word != expected_state.in_word ||
            state.end_of_text != expected_state.end_of_text) {
            fail(name.c_str(), chunk, "state differs from the reference");
        }
        if (std::memcmp(input, original, length) != 0) fail(name.c_str(), chunk, "input was changed");
        whole.append(reinterpret_cast<const char*>(output), produced);
        begin += length;
    }
    if (whole != split_and_join(text ? p.text.substr(0, p.text.find('\x1A')) : p.text, crlf)) {
        fail(name.c_str(), lengths.size(), "whole output differs from the words joined");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    plan p = read_plan(data, size);
    std::vector<std::size_t> lengths = cut(p);
    for (const quorvel::kernel& kernel : host::available_kernels()) {
        for (form f : {form::bytes, form::text, form::text_crlf})
            check_kernel(kernel, f, p, lengths);
    }
    return 0;
}
