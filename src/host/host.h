// The only view of the operating system that the rest of quorvel has: streams opened by
// name, the standard streams, raw reads and writes, error numbers and their texts.
//
// Names and arguments are byte strings: on Linux the bytes the system holds; on Windows the
// system's UTF-16 names and command line as UTF-8 (a lone surrogate, which a Windows name may
// hold, as its three-byte form), turned back into UTF-16 exactly as they came, never through
// a code page.
#pragma once

#include <cstddef>

namespace host {

// What a host keeps for an open stream beyond its handle, defined only by a host that needs it
// (Windows, for a stream whose text it stores itself). Made when the stream is opened and
// released when it is closed.
struct stream_state;

// An open stream of the host. The conversion and the front end only pass it around.
struct stream {
    int handle = -1;
    stream_state* state = nullptr;
};

// Error numbers travel as plain ints: 0 means success, anything else is the host's error
// number for the failure, turned into text only by error_text().
using error_number = int;

// Standard input and output, as prepare_process hands them out.
struct standard_streams {
    stream input;
    stream output;
};

// Process set-up, called first thing in main: a closed pipe must come back as a failed write
// instead of a signal, and descriptor 2 must be occupied so that an output file can never
// become standard error. Returns standard input and output, each set up once for its kind of
// file (on Windows: console or not).
standard_streams prepare_process();

// Standard error: failure reports, a line at a time; it keeps the host's own way of storing text.
stream standard_error();

// Whether the length of a name is counted in UTF-16 code units, as Windows counts it, rather
// than in bytes.
bool names_count_utf16_units();

// Whether the stream is a console that shows characters (Windows), where text holding names
// goes through write_to_console so that every name shows as typed, whatever the console's code
// page. Elsewhere a terminal takes bytes like any file.
bool is_console(stream s);

// Writes UTF-8 text to a console as characters; a line end is LF.
error_number write_to_console(stream s, const char* text, std::size_t length);

// Opens an existing file for reading. A directory is refused, as it cannot be converted.
error_number open_input(const char* name, stream* opened);

// Opens the file for writing, creating it when it is missing, but keeps its contents: the
// caller first checks that it is not the input (compare_files) and then decides when to cut it
// (cut_output).
error_number open_output_keeping_contents(const char* name, stream* opened);

// Cuts a regular file at the current position of `s`: everything written so far stays, the old
// contents after it go. At the start of a file this empties it. A device or a pipe is left as
// it is.
error_number cut_output(stream s);

// The size in bytes of the regular file open as `s`; -1 for anything else (a device, a pipe).
error_number file_size(stream s, long long* size);

// Sets `*same` when both streams lead to the same file (same device and file number, or the
// equivalent identity on the host). When an identity cannot be read, the error comes back
// instead, so that a caller never empties a file it could not tell apart from its input.
error_number compare_files(stream a, stream b, bool* same);

// Whether `name` leads to the file open as `s`, by the same identity as compare_files. False
// when the name leads elsewhere, or nowhere that can be looked up: opening it then reports why.
bool names_file(stream s, const char* name);

// Whether `input` and `output` are one regular file of which input is left to read: writing
// the words to it would feed them back to the input, without end when the output appends.
// False when an identity cannot be read; a read or write will report that descriptor itself.
bool reads_own_output(stream input, stream output);

// Reads at most `capacity` bytes of text; `*got` is 0 at the end of the input (on Windows also
// after the first 0x1A). Interrupted and would-block reads are retried, so only a real failure
// comes back as an error.
error_number read_some(stream s, unsigned char* buffer, std::size_t capacity, std::size_t* got);

// Writes all `length` bytes of text, each LF stored as the host stores a line break (CR LF on
// Windows), continuing after short writes; fails only when the host refuses the rest, and then
// returns that refusal's own error number.
error_number write_all(stream s, const void* bytes, std::size_t length);

// Closes the stream; for an output this is where a deferred write error shows up.
error_number close_stream(stream s);

// The text for an error number, the same on every host: "No error" for 0, "Unknown error"
// for a number the host has no text for, and a few host-specific numbers folded into the
// text a user of quorvel knows from every other platform.
const char* error_text(error_number error);

}  // namespace host
