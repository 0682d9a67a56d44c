// The host layer on Windows: the C runtime's descriptors, built with MinGW-w64. Text is stored
// the Windows way: the first 0x1A ends the input and every line break is stored as CR LF (CR LF
// read back needs no translation, as CR and LF both separate words). This is the one place that
// decides how each stream follows that rule, once, when it opens the stream. Disk files, pipes
// and devices other than the console are read and written in binary mode, and the conversion
// applies the rule itself, a vector at a time, where the runtime's text mode goes byte by byte:
// it finds the 0x1A as it converts (stream::text_ends_at_0x1a) and writes its words with CR LF
// (stream::stores_crlf); other text gets its CR LF here. A console keeps the runtime's text
// mode, in which a Ctrl-Z typed at the start of a line ends the input, and text is written to it
// as characters.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX

#include "host/host.h"
#include "host/same_file_windows.h"
#include "host/streams_windows.h"
#include "host/utf16_windows.h"

#include "core/convert.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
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

// Room for a name as UTF-16 and its NUL: far beyond the names the front end lets through, and
// small enough for the stack.
constexpr std::size_t wide_name_capacity = 1024;

HANDLE handle_of(int descriptor)
{
    intptr_t handle = _get_osfhandle(descriptor);
    return handle == -1 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(handle);
}

namespace {

constexpr int standard_error_descriptor = 2;

// No descriptor quorvel opens is handed down to child processes. Files are opened in binary
// mode; a console among them is put back into text mode (text_stream_for).
constexpr int common_flags = _O_BINARY | _O_NOINHERIT;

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
    HANDLE handle = handle_of(descriptor);
    return handle == INVALID_HANDLE_VALUE ? FILE_TYPE_UNKNOWN : GetFileType(handle);
}

bool is_disk_file(stream s) { return file_type(s.handle) == FILE_TYPE_DISK; }

// A file on disk, whose reads end at once, may be read ahead on a thread of its own; only where
// more than a chunk of it is left to read and the process may use a second CPU.
bool may_read_ahead(stream s)
{
    if (s.console || !is_disk_file(s)) return false;
    long long position = _telli64(s.handle);
    long long length = _filelengthi64(s.handle);
    return position != -1 && length != -1 &&
           length - position > static_cast<long long>(quorvel::chunk_size) &&
           runs_on_several_cpus();
}

bool is_console_descriptor(int descriptor)
{
    DWORD mode = 0;
    return GetConsoleMode(handle_of(descriptor), &mode) != 0;
}

}  // namespace

// Everything but a console carries quorvel's text in binary mode: disk files, pipes, and devices
// such as NUL. A console, where a Ctrl-Z typed at the start of a line ends the input, and a
// descriptor without a handle are left to the runtime's text mode. A file on disk is written in
// whole pages.
stream text_stream_for(int descriptor)
{
    stream s{descriptor};
    s.text_ends_at_0x1a = true;
    s.console = is_console_descriptor(descriptor);
    if (handle_of(descriptor) == INVALID_HANDLE_VALUE || s.console) {
        _setmode(descriptor, _O_TEXT);
        return s;
    }
    _setmode(descriptor, _O_BINARY);
    s.stores_crlf = true;
    s.write_unit = is_disk_file(s) ? largest_write_unit : 1;
    return s;
}

namespace {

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

// Text to a stream in binary mode, with every LF stored as CR LF: a byte at a time into a small
// buffer, written whenever it is full and at the end. Such text is short (the usage text, a
// report), so the words of the conversion, which come with their CR LF, never take this way.
error_number write_text_with_crlf(int descriptor, const char* text, std::size_t length)
{
    char stored[512];
    std::size_t used = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] == '\n') stored[used++] = '\r';
        stored[used++] = text[i];
        if (used + 2 > sizeof stored || i + 1 == length) {
            if (error_number error = write_as_is(descriptor, stored, used)) return error;
            used = 0;
        }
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
    standard_streams standard{text_stream_for(0), text_stream_for(1)};
    standard.input.read_ahead = may_read_ahead(standard.input);
    _setmode(standard_error_descriptor, _O_TEXT);
    occupy_standard_error();
    return standard;
}

stream standard_error()
{
    stream s{standard_error_descriptor};
    s.text_ends_at_0x1a = true;
    s.console = is_console_descriptor(standard_error_descriptor);
    return s;
}

bool names_count_utf16_units() { return true; }

namespace {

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

}  // namespace

// Windows refuses to open a directory as a file (access denied), so a directory given as input
// already fails here with "Permission denied".
error_number open_input(const char* name, stream* opened)
{
    int descriptor = -1;
    if (error_number error = open_by_name(name, _O_RDONLY | common_flags, &descriptor)) return error;
    *opened = text_stream_for(descriptor);
    opened->read_ahead = may_read_ahead(*opened);
    return 0;
}

// Only a file on disk can feed its own output back, and only while the input's position is
// short of its end. An output that is a pipe, a console or a device (or no stream at all, whose
// first write reports that) cannot.
sameness reads_own_output(stream input, stream output)
{
    if (!is_disk_file(output) || !is_disk_file(input)) return sameness::different;
    sameness same = same_file(handle_of(input.handle), handle_of(output.handle), nullptr, nullptr);
    if (same == sameness::different) return same;
    long long position = _telli64(input.handle);
    long long length = _filelengthi64(input.handle);
    if (position == -1 || length == -1) return sameness::unknown;
    return position < length ? same : sameness::different;
}

// In binary mode the bytes come as they are stored, and 0 means the end of the input; the text
// ends at the first 0x1A, which the conversion finds. In text mode (a console) the runtime
// returns 0 only at the end of the input or at the first 0x1A; a CR at the end of its buffer is
// settled by reading one byte ahead, so a chunk that held only a CR LF still delivers its LF,
// and a short read is never mistaken for the end.
error_number read_some(stream s, unsigned char* buffer, std::size_t capacity, std::size_t* got)
{
    *got = 0;
    std::size_t request = capacity < largest_transfer ? capacity : largest_transfer;
    int count = _read(s.handle, buffer, static_cast<unsigned int>(request));
    if (count < 0) return errno;
    *got = static_cast<std::size_t>(count);
    return 0;
}

// In text mode the runtime stores each LF as CR LF itself.
error_number write_text(stream s, const char* text, std::size_t length)
{
    if (s.console) return write_to_console(s, text, length);
    if (s.stores_crlf) return write_text_with_crlf(s.handle, text, length);
    return write_as_is(s.handle, text, length);
}

error_number write_bytes(stream s, const void* bytes, std::size_t length)
{
    return write_as_is(s.handle, bytes, length);
}

error_number close_stream(stream s) { return _close(s.handle) == -1 ? errno : 0; }

}  // namespace host
