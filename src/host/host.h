// The only view of the operating system that the rest of quorvel has: streams opened by
// name, the standard streams, raw reads and writes, error numbers and their texts.
//
// Names and arguments are byte strings: on Linux the bytes the system holds; on Windows the
// system's UTF-16 names and command line as UTF-8 (a lone surrogate, which a Windows name may
// hold, as its three-byte form), turned back into UTF-16 exactly as they came, never through
// a code page.
#pragma once

#include "core/kernel_list.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace host {

// The largest stream::write_unit of any stream: a page, for a file on disk on Windows.
constexpr std::size_t largest_write_unit = 4096;

// An open stream of the host, and how it stores text: the host decides that once, when it opens
// the stream (standard input and output: in prepare_process), and the front end reads the fields.
struct stream {
    int handle = -1;
    // A console that shows characters (Windows): write_text writes to it as characters, so that
    // every name shows as typed whatever the console's code page. Elsewhere a terminal takes bytes
    // like any file.
    bool console = false;
    // Text read from the stream ends at its first 0x1A: true for every stream on Windows, where
    // the conversion finds it (a console's runtime ends the input there itself).
    bool text_ends_at_0x1a = false;
    // Line breaks are stored as CR LF, and the bytes written with write_bytes must hold them so
    // already: on Windows every stream but a console, which the runtime's text mode keeps.
    // Only where text_ends_at_0x1a holds for every stream.
    bool stores_crlf = false;
    // The size of which every write of the conversion but the last is a whole number: a page on
    // Windows for a file on disk, which then takes writes that start and end on page boundaries
    // (writes that end inside pages take measurably longer: see docs/performance.md); 1, no
    // constraint, for a terminal or a pipe, which must get each chunk's words at once, and on
    // Linux.
    std::size_t write_unit = 1;
    // The conversion may read this input ahead on a thread of its own while it converts and
    // writes: a regular file, whose reads end at once, with more than a chunk left to read, in a
    // process that may run on more than one CPU (runs_on_several_cpus). Set where the host opens
    // an input (standard input: in prepare_process); a pipe, a terminal or a device is read only
    // when the conversion is ready for more, as a read of it may wait for ever.
    bool read_ahead = false;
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

// The CPU's features that the vector kernels need: on x86 asked of the CPU, on Linux on Arm of
// what Linux reports (host/cpu_features.cpp). Asked anew on every call.
quorvel::cpu_features reported_cpu_features();

// The conversion kernels of this build that this CPU runs, the fastest first, the portable scalar
// kernel last, as core orders them for reported_cpu_features(). Made once, on the first call;
// the list never changes after that.
std::span<const quorvel::kernel> available_kernels();

// The kernel the program runs: the first of available_kernels().
const quorvel::kernel& fastest_kernel();

// Standard error: failure reports, a line at a time; it keeps the host's own way of storing text.
// Described anew on each call (whether it is a console): reports are few.
stream standard_error();

// Whether the length of a name is counted in UTF-16 code units, as Windows counts it, rather
// than in bytes.
bool names_count_utf16_units();

// Opens an existing file for reading. A directory is refused, as it cannot be converted.
error_number open_input(const char* name, stream* opened);

// What is known of whether two streams lead to one file. An identity that cannot be read is
// never taken for "different".
enum class sameness { different, same, unknown };

// What a host keeps for an output that it writes into a new file beside the old one: where the
// two are and what the new file takes over from the old one at the end. Made by prepare_output
// and released by finish_output.
struct output_state;

// An output being written: its stream, and the host's state where the output is a new file
// that takes the old output's place only once the whole input has been converted.
struct output {
    stream s;
    output_state* state = nullptr;
};

// What a run learns once of the directories its outputs go to, and keeps from one file to the
// next: the directory held open, whether it ignores letter case, whether it makes unnamed files.
// Made by start_outputs (nullptr without memory, which prepare_output then does without) and
// released by end_outputs, after the last finish_output and commit_outputs.
struct output_directories;
output_directories* start_outputs();
void end_outputs(output_directories* directories);

// Why prepare_output prepared no output.
enum class output_refusal {
    none,         // prepared
    same_file,    // the output is the input itself, under another name
    cannot_tell,  // whether it is cannot be told: an identity, a directory or a link's place
                  // could not be read, or one file shows two identities
    error,        // the system refused something on the way: the error number says what
};

struct output_preparation {
    output_refusal refusal = output_refusal::none;
    error_number error = 0;
};

// Prepares the output named `output_name` for the input open as `input` (opened by
// `input_name`), or says why it must not be written. Nothing is written or replaced here, and a
// refusal leaves no file behind. Three steps, on every host (each host file says how its system
// is asked):
//
// Locate. The output's name is resolved once, by the system, which follows every link with its
// own rules; what that found is the one thing the checks look at: the directory that holds its
// entry, the entry's name, the file's identity and its kind (missing, regular, directory, other).
//
// Refuse, by one list of checks: a directory; the input itself, by the one decision that
// standard-stream mode asks too (reads_own_output): by its name (NAME.wrd given as an argument),
// by identity, one file under two identities (another device number, size and times equal,
// whatever the inode numbers: as a stacked file system shows its lower files) as "cannot tell",
// the input under another spelling on a file system that ignores case, decided from directory
// entries, never from identities, which some such file systems get wrong; an output the user may
// not write; one the system would not let the user replace or write (the system's own rules for
// shared directories).
//
// Open. An existing output that is no regular file (a device, a FIFO) is opened and written
// directly: it holds no input to lose. Any other is written into a new file created beside where
// the output is or will be, never with wider permissions than it ends with and hidden from other
// programs as far as the system allows, which takes the output's place only at finish_output:
// until then the old output is not touched, and a link that leads nowhere yet leads nowhere
// still, so a failed or killed run leaves no file that was not there before (where the system
// leaves a new file behind a killed run, under a name no output can have, a later run removes
// it). A new file that cannot be created ends the run: there is no fallback that writes in place.
output_preparation prepare_output(output_directories* directories, stream input, const char* input_name,
                                  const char* output_name, output* prepared);

// Closes the output. After a whole conversion (`converted`) the new file gets the old output's
// protection (owner, group, permission bits, access control list; on Windows its security
// descriptor, attributes and creation time) where the system allows it, never wider, and takes
// the output's place, under the spelling of the old output's entry: only once its data is on
// disk, so that after a crash at any moment the output is the old one or the new one, whole
// (a new output absent or whole). An error of the close comes back here, and the old output
// then stays as it was; otherwise, or after such an error, the new file is removed. The input
// must be closed first: Windows cannot replace a file that is open.
//
// Where writing each file's data to disk on its own costs a journal commit per file (Linux), the
// new files wait, written and closed but not in place, and take their places together, after
// one write to disk for them all: at commit_outputs, or once as many wait as a run holds.
error_number finish_output(output* prepared, bool converted);

// An output that could not take its place when the waiting ones were committed: the input's
// name as prepare_output was given it, and the error. The old output stays as it was.
struct output_failure {
    const char* input_name = nullptr;
    error_number error = 0;
};

// Puts every waiting output in its place: at the end of the run, before an input is read that
// is a waiting output's old file (is_waiting_output), and before an input that cannot be opened
// is tried again (it may be a link to a waiting output that is new). Whether any waited.
bool commit_outputs(output_directories* directories);

// Hands over the first failure of the outputs committed since it was last called until it
// returned false, in the order of their files; false when there is none left.
bool take_output_failure(output_directories* directories, output_failure* failure);

// Whether `input` is the old file of an output that waits to take its place: it must then be
// committed first, and the input opened again, to read what the earlier file wrote.
bool is_waiting_output(const output_directories* directories, stream input);

// Whether `input` and `output` are one regular file of which input is left to read: writing
// the words to it would feed them back to the input, without end when the output appends. One
// file by the decision file mode asks: by identity, as a look-alike ("unknown"), or under
// another spelling (the paths the system shows of both).
// "unknown" when an identity cannot be read and the output may be a regular file; an output
// that is a pipe, a terminal or a device, or a stream that is not open (whose read or write
// will report that), is "different".
sameness reads_own_output(stream input, stream output);

// Reads at most `capacity` bytes; `*got` is 0 at the end of the input (on a Windows console also
// at a 0x1A, which the runtime's text mode ends the input with). Interrupted and would-block
// reads are retried, so only a real failure comes back as an error.
error_number read_some(stream s, unsigned char* buffer, std::size_t capacity, std::size_t* got);

// Writes UTF-8 text whose line end is LF, stored as the stream stores text: to a console as
// characters, with CR LF where the stream stores_crlf (or its runtime does), otherwise as it is.
// Continues after short writes; fails only when the host refuses the rest, and then returns that
// refusal's own error number.
error_number write_text(stream s, const char* text, std::size_t length);

// Writes all `length` bytes exactly as they are: words whose line breaks are already in the form
// the stream stores (stores_crlf). Continues after short writes like write_text.
error_number write_bytes(stream s, const void* bytes, std::size_t length);

// Closes the stream; for an output this is where a deferred write error shows up.
error_number close_stream(stream s);

// Whether this process may run on more than one CPU at a time: its CPU affinity, and on Linux
// its cgroup's CPU quota. Asked once, on the first call; the answer never changes after that.
bool runs_on_several_cpus();

// A count that one thread raises and another waits on, kept in the host's own kind of
// semaphore inside `storage`: the hand-over of buffers between the threads of a conversion.
struct semaphore {
    alignas(8) unsigned char storage[32];
};

// Makes a semaphore that starts at `count`. Made and closed around each conversion.
error_number open_semaphore(semaphore* s, unsigned count);
void raise_semaphore(semaphore* s);
// Waits until the count is above zero, and takes one off it.
void wait_for_semaphore(semaphore* s);
void close_semaphore(semaphore* s);

// A second thread of the process, running `work(context)`: started and joined around each
// conversion. The thread reads `work` and `context` from the record, which must stay where it
// is until join_thread. An error (no memory, a thread limit) leaves nothing to join.
struct thread {
    std::uintptr_t handle = 0;
    void (*work)(void* context) = nullptr;
    void* context = nullptr;
};
error_number start_thread(thread* started, void (*work)(void* context), void* context);
void join_thread(thread* started);

// The text for an error number, the same on every host: "No error" for 0, "Unknown error"
// for a number the host has no text for, and a few host-specific numbers folded into the
// text a user of quorvel knows from every other platform.
const char* error_text(error_number error);

}  // namespace host
