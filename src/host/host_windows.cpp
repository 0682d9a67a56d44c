// The host layer on Windows: the C runtime's descriptors, built with MinGW-w64. Text is stored
// the Windows way: the first 0x1A ends the input and every line break is stored as CR LF (CR LF
// read back needs no translation, as CR and LF both separate words). This is the one place that
// applies that rule. Disk files, pipes and devices other than the console are read and written
// in binary mode, and their text goes through the passes of quorvel's core (core/text.h), a
// vector at a time, where the runtime's text mode goes byte by byte; a console keeps the
// runtime's text mode, in which a Ctrl-Z typed at the start of a line ends the input, and its
// messages are written as characters.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX

#include "host/host.h"
#include "host/utf16_windows.h"

#include "core/convert.h"
#include "core/text.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <new>
#include <sys/stat.h>
#include <windows.h>

// Arguments are taken literally: "*.txt" is a file name (that cannot be opened), never a list
// of files. MinGW-w64's start-up expands wildcards when this is non-zero; its default depends on
// how the toolchain was configured (Debian's is 0), so quorvel states it.
extern "C" {
int _dowildcard = 0;
}

namespace host {

// The room for text on its way to a stream with its line breaks stored as CR LF, as large as a
// chunk: a chunk of natural text goes out in two writes. With half of it, three writes cost the
// 32-bit program about 5 % more time under wine.
constexpr std::size_t stored_text_room = 128 * 1024;

// A stream whose text quorvel stores itself: the kernel of its passes, whether its 0x1A has been
// read, and the room where written text gets its CR LF. Made once when the stream is opened
// (standard input and output: in prepare_process), never on the way of a conversion; an input
// never touches the room, so it costs no memory.
struct stream_state {
    const quorvel::kernel* k = nullptr;
    quorvel::text_input input;
    unsigned char stored[stored_text_room];
};

namespace {

constexpr int standard_error_descriptor = 2;

// No descriptor quorvel opens is handed down to child processes. Files are opened in binary
// mode; a console among them is put back into text mode (use_text_mode_of_its_kind).
constexpr int common_flags = _O_BINARY | _O_NOINHERIT;

// Room for a name as UTF-16 and its NUL: far beyond the names the front end lets through, and
// small enough for the stack.
constexpr std::size_t wide_name_capacity = 1024;

// _read and _write take an unsigned int count and return an int.
constexpr std::size_t largest_transfer = INT_MAX;

// The runtime itself keeps descriptors 0 to 2 reserved when the process starts without one of
// the standard handles, so a file opened later cannot become standard error. This makes sure of
// it with any runtime: the null device is parked on descriptor 2 when that one is free, and
// closed again otherwise (it then landed elsewhere, and 0 and 1 stay as they were: a missing
// standard input must still fail its first read with "Bad file descriptor").
void occupy_standard_error()
{
    int null_device = _wopen(L"NUL", _O_WRONLY | _O_TEXT | _O_NOINHERIT);
    if (null_device != -1 && null_device != standard_error_descriptor) _close(null_device);
}

DWORD file_type(int descriptor)
{
    intptr_t handle = _get_osfhandle(descriptor);
    return handle == -1 ? FILE_TYPE_UNKNOWN : GetFileType(reinterpret_cast<HANDLE>(handle));
}

bool is_disk_file(stream s) { return file_type(s.handle) == FILE_TYPE_DISK; }

HANDLE handle_of(int descriptor)
{
    intptr_t handle = _get_osfhandle(descriptor);
    return handle == -1 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(handle);
}

bool is_console_descriptor(int descriptor)
{
    DWORD mode = 0;
    return GetConsoleMode(handle_of(descriptor), &mode) != 0;
}

// Everything but a console carries quorvel's text in binary mode: disk files, pipes, and devices
// such as NUL. A console, where a Ctrl-Z typed at the start of a line ends the input, and a
// descriptor without a handle are left to the runtime's text mode.
bool translates_own_text(int descriptor)
{
    return _get_osfhandle(descriptor) != -1 && !is_console_descriptor(descriptor);
}

// Sets the descriptor's mode for its kind of file, once, and returns it as a stream. Should
// there be no memory for its state, the stream keeps the runtime's text mode, which stores text
// the same way, a byte at a time.
stream use_text_mode_of_its_kind(int descriptor)
{
    if (translates_own_text(descriptor)) {
        stream_state* state = new (std::nothrow) stream_state;
        if (state != nullptr) {
            state->k = &quorvel::available_kernels().front();
            _setmode(descriptor, _O_BINARY);
            return {descriptor, state};
        }
    }
    _setmode(descriptor, _O_TEXT);
    return {descriptor, nullptr};
}

// The runtime may store only part of the bytes (a nearly full disk); the rest is written again,
// and only a refusal of the rest counts as a failure. The count it returns is of our bytes (in
// text mode, before LF became CR LF).
error_number write_as_is(int descriptor, const void* bytes, std::size_t length)
{
    const char* next = static_cast<const char*>(bytes);
    while (length > 0) {
        std::size_t request = length < largest_transfer ? length : largest_transfer;
        int count = _write(descriptor, next, static_cast<unsigned int>(request));
        if (count < 0) return errno;
        if (count == 0) return EIO;  // nothing stored and no reason given: never spin on it
        next += count;
        length -= static_cast<std::size_t>(count);
    }
    return 0;
}

error_number write_wide(HANDLE console, const wchar_t* text, std::size_t length)
{
    while (length > 0) {
        DWORD written = 0;
        if (!WriteConsoleW(console, text, static_cast<DWORD>(length), &written, nullptr)) return EBADF;
        if (written == 0) return EIO;
        text += written;
        length -= written;
    }
    return 0;
}

bool identify(stream s, BY_HANDLE_FILE_INFORMATION* information)
{
    intptr_t handle = _get_osfhandle(s.handle);
    if (handle == -1) return false;
    return GetFileInformationByHandle(reinterpret_cast<HANDLE>(handle), information) != 0;
}

bool is_same_file(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b)
{
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

// Every name is opened through the wide interface of the runtime, which hands it to CreateFileW
// as it is: never through a code page, where a character the page lacks would become a
// look-alike (α an a, U+2215 a slash) or a question mark. A file it creates is not
// read-only.
error_number open_by_name(const char* name, int flags, int* descriptor)
{
    wchar_t wide_name[wide_name_capacity];
    if (int error = to_utf16_name(name, wide_name, wide_name_capacity)) return error;
    *descriptor = _wopen(wide_name, flags, _S_IREAD | _S_IWRITE);
    return *descriptor == -1 ? errno : 0;
}

}  // namespace

standard_streams prepare_process()
{
    // Windows has no SIGPIPE: a write to a pipe whose reader has gone simply fails, and that
    // failure is reported like any other. Standard input and output get the mode of their kind,
    // decided here once for the run; failure reports are few and short, and standard error keeps
    // the runtime's text mode.
    standard_streams standard{use_text_mode_of_its_kind(0), use_text_mode_of_its_kind(1)};
    _setmode(standard_error_descriptor, _O_TEXT);
    occupy_standard_error();
    return standard;
}

stream standard_error() { return {standard_error_descriptor}; }

bool names_count_utf16_units() { return true; }

bool is_console(stream s) { return is_console_descriptor(s.handle); }

// Converted a slice at a time into a small buffer; a line end is written as CR LF, as the
// runtime's text mode would. Bytes that are no UTF-8 show as U+FFFD.
error_number write_to_console(stream s, const char* text, std::size_t length)
{
    constexpr char32_t replacement_character = 0xFFFD;
    HANDLE console = handle_of(s.handle);
    constexpr std::size_t capacity = 256;
    wchar_t wide[capacity];
    std::size_t used = 0;
    auto bytes = reinterpret_cast<const unsigned char*>(text);
    while (length > 0) {
        char32_t character = replacement_character;
        std::size_t taken = decode_utf8(bytes, length, &character);
        if (taken == 0) {
            character = replacement_character;
            taken = 1;
        }
        if (character == '\n') wide[used++] = L'\r';
        used += put_utf16(character, wide + used);
        bytes += taken;
        length -= taken;
        if (used + 3 > capacity || length == 0) {
            if (error_number error = write_wide(console, wide, used)) return error;
            used = 0;
        }
    }
    return 0;
}

// Windows refuses to open a directory as a file (access denied), so a directory given as input
// already fails here with "Permission denied".
error_number open_input(const char* name, stream* opened)
{
    int descriptor = -1;
    if (error_number error = open_by_name(name, _O_RDONLY | common_flags, &descriptor)) return error;
    *opened = use_text_mode_of_its_kind(descriptor);
    return 0;
}

error_number open_output_keeping_contents(const char* name, stream* opened)
{
    int descriptor = -1;
    if (error_number error = open_by_name(name, _O_WRONLY | _O_CREAT | common_flags, &descriptor)) return error;
    *opened = use_text_mode_of_its_kind(descriptor);
    return 0;
}

// The position is the file's own, in stored bytes (CR LF counted as two).
error_number cut_output(stream s)
{
    // Only a file on disk has contents to drop; a device named as the output (NUL, CON) is
    // written as it is.
    if (!is_disk_file(s)) return 0;
    long long written = _lseeki64(s.handle, 0, SEEK_CUR);
    if (written == -1) return errno;
    return _chsize_s(s.handle, written) != 0 ? errno : 0;
}

error_number file_size(stream s, long long* size)
{
    *size = -1;
    if (!is_disk_file(s)) return 0;
    long long length = _filelengthi64(s.handle);
    if (length == -1) return errno;
    *size = length;
    return 0;
}

// A file is known by its volume's serial number and its index on that volume, whatever name
// led to it: "NOTES.WRD" and notes.wrd are one file on a file system that ignores case, and so
// are two hard links.
// Only files on disk can be the same file; a device (NUL, CON) is never truncated anyway.
// When a disk file's identity cannot be read, the answer is an error, never "different".
error_number compare_files(stream a, stream b, bool* same)
{
    *same = false;
    if (!is_disk_file(a) || !is_disk_file(b)) return 0;
    BY_HANDLE_FILE_INFORMATION first, second;
    if (!identify(a, &first) || !identify(b, &second)) return EIO;
    *same = is_same_file(first, second);
    return 0;
}

// The named file is opened for reading only to learn its identity: a read-only output that is
// the input itself is then recognised before any open for writing is refused.
bool names_file(stream s, const char* name)
{
    int descriptor = -1;
    if (open_by_name(name, _O_RDONLY | common_flags, &descriptor) != 0) return false;
    bool same = false;
    bool known = compare_files(s, {descriptor}, &same) == 0;
    _close(descriptor);
    return known && same;
}

// Only a file on disk can feed its own output back, and only while the input's position is
// short of its end.
bool reads_own_output(stream input, stream output)
{
    bool same = false;
    if (compare_files(input, output, &same) != 0 || !same) return false;
    long long position = _telli64(input.handle);
    long long length = _filelengthi64(input.handle);
    return position != -1 && length != -1 && position < length;
}

// In binary mode the bytes come as they are stored, and 0 means the end of the input; the text
// ends at the first 0x1A, after which nothing more is read. In text mode (a console) the runtime
// returns 0 only at the end of the input or at the first 0x1A; a CR at the end of its buffer is
// settled by reading one byte ahead, so a chunk that held only a CR LF still delivers its LF,
// and a short read is never mistaken for the end.
error_number read_some(stream s, unsigned char* buffer, std::size_t capacity, std::size_t* got)
{
    *got = 0;
    if (s.state != nullptr && s.state->input.ended) return 0;
    std::size_t request = capacity < largest_transfer ? capacity : largest_transfer;
    int count = _read(s.handle, buffer, static_cast<unsigned int>(request));
    if (count < 0) return errno;
    *got = static_cast<std::size_t>(count);
    if (s.state != nullptr) *got = quorvel::take_text(*s.state->k, s.state->input, buffer, *got);
    return 0;
}

// A stream in binary mode gets its text with every LF made CR LF, a slice at a time through the
// room of its state; in text mode the runtime does that.
error_number write_all(stream s, const void* bytes, std::size_t length)
{
    if (s.state == nullptr) return write_as_is(s.handle, bytes, length);
    auto text = static_cast<const unsigned char*>(bytes);
    for (std::size_t done = 0; done < length;) {
        quorvel::text_slice slice = quorvel::store_line_breaks(
            *s.state->k, text + done, length - done, s.state->stored, sizeof s.state->stored);
        if (error_number error = write_as_is(s.handle, s.state->stored, slice.produced)) return error;
        done += slice.consumed;
    }
    return 0;
}

error_number close_stream(stream s)
{
    error_number error = _close(s.handle) == -1 ? errno : 0;
    delete s.state;
    return error;
}

}  // namespace host
