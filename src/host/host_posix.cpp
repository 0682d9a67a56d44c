// The host layer on Linux and other POSIX systems: file descriptors, no translation of
// line ends, errno as the error number. Outputs are prepared in output_posix.cpp.
#include "host/host.h"
#include "host/same_file_posix.h"

#include <cerrno>
#include <csignal>
#include <memory>
#include <new>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace host {
namespace {

constexpr int standard_error_descriptor = 2;

bool is_open_descriptor(int descriptor) { return fcntl(descriptor, F_GETFD) != -1; }

// Started with standard error closed, the first file we open would become descriptor 2 and
// every failure report would be written into it. Park the null device there instead, so the
// reports vanish and no output file is ever corrupted. Descriptors 0 and 1 are left as they
// are: a closed standard input must still fail its first read with "Bad file descriptor".
void occupy_standard_error()
{
    if (is_open_descriptor(standard_error_descriptor)) return;
    int null_device = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_device == -1 || null_device == standard_error_descriptor) return;
    dup2(null_device, standard_error_descriptor);
    close(null_device);
}

// A descriptor in non-blocking mode (shared with another program that set O_NONBLOCK)
// answers EAGAIN; wait until it is ready instead of reporting a failure.
void wait_until_ready(int descriptor, short events)
{
    pollfd request{descriptor, events, 0};
    while (poll(&request, 1, -1) == -1 && errno == EINTR) {
    }
}

bool is_retryable(int error) { return error == EINTR || error == EAGAIN || error == EWOULDBLOCK; }

// Linux: a pipe holds 64 KiB by default, so a pipeline of three programs hands the bytes on
// 64 KiB at a time, each hand-over a wake-up of the other side. Standard input and output
// that are pipes get 1 MiB (the default limit for an unprivileged user), which makes a pipeline
// such as `cat corpus | quorvel | cat` faster (docs/performance.md, "What makes it fast").
// It costs kernel memory while the pipe is full, none of ours; a refusal (not a pipe, over
// the user's limit) changes nothing.
constexpr int pipe_capacity = 1 << 20;

// A pipe that another program already made larger is left as it is: the request would
// shrink it.
void enlarge_pipe(int descriptor)
{
#ifdef F_SETPIPE_SZ
    int capacity = fcntl(descriptor, F_GETPIPE_SZ);
    if (capacity != -1 && capacity < pipe_capacity) fcntl(descriptor, F_SETPIPE_SZ, pipe_capacity);
#else
    (void)descriptor;
#endif
}

void enlarge_standard_pipes()
{
    enlarge_pipe(STDIN_FILENO);
    enlarge_pipe(STDOUT_FILENO);
}

// A regular file's reads end at once, so it may be read ahead on a thread of its own; only
// where more than a chunk of it is left to read (a smaller file is read in one go anyway) and
// the process may use a second CPU.
bool may_read_ahead(const struct stat& status, off_t position)
{
    return S_ISREG(status.st_mode) &&
           status.st_size - position > static_cast<off_t>(quorvel::chunk_size) &&
           runs_on_several_cpus();
}

stream standard_input()
{
    stream input{STDIN_FILENO};
    struct stat status;
    if (fstat(STDIN_FILENO, &status) == 0 && S_ISREG(status.st_mode)) {
        off_t position = lseek(STDIN_FILENO, 0, SEEK_CUR);
        input.read_ahead = position != -1 && may_read_ahead(status, position);
    }
    return input;
}

}  // namespace

standard_streams prepare_process()
{
    // A reader that closes the pipe early must give a failed write with "Broken pipe", not a
    // silent death by signal; a file-size limit likewise gives "File too large".
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    occupy_standard_error();
    enlarge_standard_pipes();
    return {standard_input(), {STDOUT_FILENO}};
}

stream standard_error() { return {STDERR_FILENO}; }

bool names_count_utf16_units() { return false; }

error_number open_input(const char* name, stream* opened)
{
    int descriptor = open(name, O_RDONLY | O_CLOEXEC);
    if (descriptor == -1) return errno;
    struct stat status;
    if (fstat(descriptor, &status) == -1) {
        int error = errno;
        close(descriptor);
        return error;
    }
    // Linux lets a directory be opened for reading; it is not a file to convert.
    if (S_ISDIR(status.st_mode)) {
        close(descriptor);
        return EISDIR;
    }
    *opened = {descriptor};
    opened->read_ahead = may_read_ahead(status, 0);
    return 0;
}

// The rule careful filters follow: only a regular file can feed its own output back, and only
// while the input's position is short of its end. `quorvel < f > f` finds f already emptied
// by the shell and converts nothing. One stream that is a pipe, a terminal or a device settles
// it; a stream that is not open (EBADF) fails its own read or write; any other failure to read
// an identity (EOVERFLOW for a file over 2 GiB in a program without large-file support) leaves
// the answer unknown. Whether the two are one file is the one decision that file mode asks too
// (same_file): an identity, a look-alike, or one file under another spelling.
sameness reads_own_output(stream input, stream output)
{
    struct stat in, out;
    bool in_known = fstat(input.handle, &in) == 0;
    int in_error = errno;
    bool out_known = fstat(output.handle, &out) == 0;
    int out_error = errno;
    if ((out_known && !S_ISREG(out.st_mode)) || (in_known && !S_ISREG(in.st_mode))) return sameness::different;
    if ((!out_known && out_error == EBADF) || (!in_known && in_error == EBADF)) return sameness::different;
    if (!in_known || !out_known) return sameness::unknown;
    off_t position = lseek(input.handle, 0, SEEK_CUR);
    if (position == -1) return sameness::unknown;
    if (position >= in.st_size) return sameness::different;
    // Room for the paths that may be compared: too large for the stack, taken once, before any
    // conversion.
    std::unique_ptr<path_scratch> scratch(new (std::nothrow) path_scratch);
    if (!scratch) return sameness::unknown;
    return same_file({input.handle, &in, output.handle, &out, nullptr, nullptr, nullptr}, nullptr,
                     *scratch);
}

error_number read_some(stream s, unsigned char* buffer, std::size_t capacity, std::size_t* got)
{
    for (;;) {
        ssize_t count = read(s.handle, buffer, capacity);
        if (count >= 0) {
            *got = static_cast<std::size_t>(count);
            return 0;
        }
        if (!is_retryable(errno)) return errno;
        if (errno != EINTR) wait_until_ready(s.handle, POLLIN);
    }
}

// A write may store only part of the buffer (a signal, a pipe, a nearly full disk); the
// rest is written again, and only a refusal of the rest counts as a failure, reported with
// the error number of that refusal.
error_number write_bytes(stream s, const void* bytes, std::size_t length)
{
    const char* next = static_cast<const char*>(bytes);
    while (length > 0) {
        ssize_t count = write(s.handle, next, length);
        if (count > 0) {
            next += count;
            length -= static_cast<std::size_t>(count);
            continue;
        }
        if (count == 0) return EIO;  // nothing stored and no reason given: never spin on it
        if (!is_retryable(errno)) return errno;
        if (errno != EINTR) wait_until_ready(s.handle, POLLOUT);
    }
    return 0;
}

// Linux stores a line break as the LF it is, and text as bytes.
error_number write_text(stream s, const char* text, std::size_t length)
{
    return write_bytes(s, text, length);
}

error_number close_stream(stream s)
{
    // On Linux the descriptor is gone even when close reports EINTR; never close it twice.
    if (close(s.handle) == -1 && errno != EINTR) return errno;
    return 0;
}

}  // namespace host
