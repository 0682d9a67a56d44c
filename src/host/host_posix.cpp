// The host layer on Linux and other POSIX systems: file descriptors, no translation of
// line ends, errno as the error number.
#include "host/host.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#if defined(__linux__) && (defined(__aarch64__) || defined(__arm__))
#endif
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
// that are pipes get 1 MiB (the default limit for an unprivileged user), which made
// `cat corpus | quorvel | cat` 1.4 to 3 times faster on a 2-core machine (docs/performance.md).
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

// One file, whatever name or descriptor led to it.
bool is_same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void enlarge_standard_pipes()
{
    enlarge_pipe(STDIN_FILENO);
    enlarge_pipe(STDOUT_FILENO);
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
    return {{STDIN_FILENO}, {STDOUT_FILENO}};
}

stream standard_error() { return {STDERR_FILENO}; }

bool names_count_utf16_units() { return false; }

bool is_console(stream) { return false; }

error_number write_to_console(stream s, const char* text, std::size_t length) { return write_all(s, text, length); }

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
    return 0;
}

namespace {

// The longest chain of symbolic links followed to an output, as Linux follows (ELOOP beyond).
constexpr int link_limit = 40;

// Attempts at a temporary name before giving up: another run may have left files behind.
constexpr int temporary_name_attempts = 100;

// A directory is opened only to create, rename and remove files in it, which needs no right to
// list it (Linux's O_PATH); where it must be read, it is opened for reading.
#ifdef O_PATH
constexpr int directory_use = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int directory_use = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
constexpr int directory_listing = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Opens the directory part of `name` (the current directory when it has none) with `flags`,
// and copies its last component into `last` (which holds a component of any length Linux
// allows). Returns -1 with errno set on failure.
int open_directory_of(const char* name, char* last, std::size_t capacity, int flags)
{
    const char* slash = std::strrchr(name, '/');
    const char* component = slash == nullptr ? name : slash + 1;
    std::size_t length = std::strlen(component);
    if (length >= capacity) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(last, component, length + 1);
    if (slash == nullptr) return open(".", flags);
    char directory[replaced_name_capacity + link_limit];
    std::size_t directory_length = slash == name ? 1 : static_cast<std::size_t>(slash - name);
    if (directory_length >= sizeof directory) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(directory, name, directory_length);
    directory[directory_length] = '\0';
    return open(directory, flags);
}

// Whether `name` in `directory` is a symbolic link to be followed: one that leads to a regular
// file, or to nothing yet. A link to anything else (a device, a FIFO, /proc's link to a pipe) is
// left to the system, which opens what it leads to directly.
bool is_link_to_follow(int directory, const char* name)
{
    struct stat status;
    if (fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) == -1 || !S_ISLNK(status.st_mode)) return false;
    return fstatat(directory, name, &status, 0) == -1 || S_ISREG(status.st_mode);
}

// Follows `*name` in `*directory` while it is a symbolic link, so that the file replaced is the
// link's target and the link stays: at most as many links as the system follows in one name. A
// link's target is taken relative to the link's directory, as the system takes it. A name that
// finds nothing ends the walk: a new file is made there. A target that ends in "/" names a
// directory, which is no output.
error_number follow_links(int* directory, char* name, std::size_t capacity)
{
    for (int depth = 0; depth <= link_limit; ++depth) {
        if (!is_link_to_follow(*directory, name)) return name[0] == '\0' ? EISDIR : 0;
        if (depth == link_limit) return ELOOP;
        char target[replaced_name_capacity + link_limit];
        ssize_t length = readlinkat(*directory, name, target, sizeof target - 1);
        if (length == -1) return errno;
        if (static_cast<std::size_t>(length) >= sizeof target - 1) return ENAMETOOLONG;
        target[length] = '\0';
        int next = -1;
        char* slash = std::strrchr(target, '/');
        if (target[0] == '/') {
            next = open_directory_of(target, name, capacity, directory_use);
        } else if (slash == nullptr) {
            if (static_cast<std::size_t>(length) >= capacity) return ENAMETOOLONG;
            next = openat(*directory, ".", directory_use);
            if (next != -1) std::memcpy(name, target, static_cast<std::size_t>(length) + 1);
        } else {
            *slash = '\0';
            std::size_t last = std::strlen(slash + 1);
            if (last >= capacity) return ENAMETOOLONG;
            next = openat(*directory, target, directory_use);
            if (next != -1) std::memcpy(name, slash + 1, last + 1);
        }
        if (next == -1) return errno;
        close(*directory);
        *directory = next;
    }
    return ELOOP;
}

// A short name that no output name can be, whatever its length: a long output name keeps
// within the file system's limit for its temporary file too. Hidden, as dot files are.
void make_temporary_name(char* name, int attempt)
{
    static constexpr char digits[] = "0123456789abcdef";
    unsigned long value = static_cast<unsigned long>(getpid()) * 131u + static_cast<unsigned long>(attempt);
    std::memcpy(name, ".quorvel-", 9);
    for (int i = 0; i < 8; ++i) name[9 + i] = digits[(value >> (28 - 4 * i)) & 0x0f];
    name[17] = '\0';
}

// The owner goes first, as a change of owner may clear permission bits. Only a privileged user
// may give a file away, so the new file is otherwise the user's own; and a file system without
// Unix owners or modes (exFAT, FAT) refuses both, which costs nothing: its files have none to
// keep. Neither refusal fails the conversion.
void keep_owner_and_mode(int descriptor, const struct stat& old)
{
    bool owner_kept = fchown(descriptor, old.st_uid, old.st_gid) == 0;
    (void)owner_kept;
    fchmod(descriptor, old.st_mode & 0777);
}

// Creates the new file beside the output, and gives it the old output's owner and permission
// bits where there is one.
error_number create_temporary(int directory, const struct stat* old, output_file* out)
{
    for (int attempt = 0; attempt < temporary_name_attempts; ++attempt) {
        make_temporary_name(out->temporary_name, attempt);
        int descriptor = openat(directory, out->temporary_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (descriptor == -1 && errno == EEXIST) continue;
        if (descriptor == -1) return errno;
        if (old != nullptr) keep_owner_and_mode(descriptor, *old);
        out->s = {descriptor};
        return 0;
    }
    return EEXIST;
}

// An existing output that is no regular file (a device such as a link to /dev/null, a FIFO) is
// written as it is: it holds no input to lose. Opened without blocking, so that a FIFO with
// nobody reading it fails with "No such device or address" instead of holding the run forever;
// writes then block as usual.
error_number open_directly(int directory, const char* name, output_file* out)
{
    int descriptor = openat(directory, name, O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor == -1) return errno;
    int flags = fcntl(descriptor, F_GETFL);
    if (flags == -1 || fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) == -1) {
        int error = errno;
        close(descriptor);
        return error;
    }
    out->s = {descriptor};
    return 0;
}

// Decides, for the output found by following links, how it is written.
error_number open_in_directory(int directory, output_file* out)
{
    struct stat old;
    if (fstatat(directory, out->replaced_name, &old, AT_SYMLINK_NOFOLLOW) == -1) {
        if (errno != ENOENT) return errno;
        return create_temporary(directory, nullptr, out);
    }
    if (S_ISDIR(old.st_mode)) return EISDIR;
    if (!S_ISREG(old.st_mode)) return open_directly(directory, out->replaced_name, out);
    // A read-only output stays read-only: it is not replaced behind its owner's back.
    if (faccessat(directory, out->replaced_name, W_OK, AT_EACCESS) == -1) return errno;
    return create_temporary(directory, &old, out);
}

// A name as open_output finds it, and as the checks of the input against it find it: the
// directory it ends in, after following symbolic links, and its last component there.
struct resolved_name {
    int directory = -1;
    char last[replaced_name_capacity] = {};
};

// Follows `name` to the directory and the last component of the file it leads to: the one way
// an output is found. Returns the error met on the way; `*resolved` then holds no directory.
error_number resolve_name(const char* name, resolved_name* resolved)
{
    resolved->directory = open_directory_of(name, resolved->last, sizeof resolved->last, directory_use);
    if (resolved->directory == -1) return errno;
    error_number error = follow_links(&resolved->directory, resolved->last, sizeof resolved->last);
    if (error != 0) {
        close(resolved->directory);
        resolved->directory = -1;
    }
    return error;
}

// What open_output finds for a name, looked up by the same steps.
enum class output_lookup {
    found,       // a file, whose identity was read
    none,        // no file yet; or the way there fails, as it will for open_output, which reports why
    unreadable,  // a file whose identity cannot be read
};

// Finds the file that open_output replaces or writes for `name`, by the same steps, and reads
// its identity into `*found`; `*resolved` keeps where it was found.
output_lookup find_output(const char* name, resolved_name* resolved, struct stat* found)
{
    if (resolve_name(name, resolved) != 0) return output_lookup::none;
    if (fstatat(resolved->directory, resolved->last, found, 0) == 0) return output_lookup::found;
    // The errors of the name itself, which open_output meets again when it looks at the file.
    bool name_error = errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == ENAMETOOLONG ||
                      errno == ELOOP;
    return name_error ? output_lookup::none : output_lookup::unreadable;
}

// Whether the directory `directory` holds entries spelt exactly `first` and `second`: "same"
// when it lacks either (the name without an entry of its own is another spelling of an entry),
// "different" when it has both, "unknown" when it cannot be read.
sameness spelt_as_one_entry(int directory, const char* first, const char* second)
{
    int listing = openat(directory, ".", directory_listing);
    if (listing == -1) return sameness::unknown;
    DIR* entries = fdopendir(listing);
    if (entries == nullptr) {
        close(listing);
        return sameness::unknown;
    }
    bool has_first = false;
    bool has_second = false;
    errno = 0;
    while (const dirent* entry = readdir(entries)) {
        has_first = has_first || std::strcmp(entry->d_name, first) == 0;
        has_second = has_second || std::strcmp(entry->d_name, second) == 0;
        if (has_first && has_second) break;
    }
    bool complete = (has_first && has_second) || errno == 0;
    closedir(entries);
    if (has_first && has_second) return sameness::different;
    return complete ? sameness::same : sameness::unknown;
}

// Whether two names that lead to the directories `a` and `b` may be one entry in one directory
// spelt in two ways: the same directory, and names equal but for the letter case of ASCII
// letters (the case a file system that ignores case folds, whatever else it folds).
bool may_be_other_spelling(int a, const char* a_last, int b, const char* b_last)
{
    struct stat a_status, b_status;
    if (strcasecmp(a_last, b_last) != 0) return false;
    if (fstat(a, &a_status) == -1 || fstat(b, &b_status) == -1) return true;
    return is_same_file(a_status, b_status);
}

}  // namespace

error_number open_output(const char* name, output_file* opened)
{
    resolved_name where;
    if (error_number error = resolve_name(name, &where)) return error;
    int directory = where.directory;
    output_file out;
    static_assert(sizeof out.replaced_name == sizeof where.last);
    std::memcpy(out.replaced_name, where.last, sizeof out.replaced_name);
    error_number error = open_in_directory(directory, &out);
    if (error != 0 || out.temporary_name[0] == '\0') {
        close(directory);
        if (error == 0) *opened = out;
        return error;
    }
    out.replaces = true;
    out.directory = directory;
    *opened = out;
    return 0;
}

error_number finish_output(output_file* output, bool converted)
{
    error_number error = close_stream(output->s);
    if (!output->replaces) return error;
    int directory = output->directory;
    if (converted && error == 0 &&
        renameat(directory, output->temporary_name, directory, output->replaced_name) == -1) {
        error = errno;
    }
    if (!converted || error != 0) unlinkat(directory, output->temporary_name, 0);
    close(directory);
    output->replaces = false;
    return error;
}

// The output is looked up as open_output finds it, link by link, and not as one lookup of the
// whole name would, which gives up after 40 links where open_output goes on: the file compared
// is the file that would be replaced.
sameness names_file(stream s, const char* name)
{
    struct stat open_file, named;
    if (fstat(s.handle, &open_file) == -1) return sameness::unknown;
    resolved_name output;
    output_lookup found = find_output(name, &output, &named);
    if (output.directory != -1) close(output.directory);
    switch (found) {
    case output_lookup::none: return sameness::different;
    case output_lookup::unreadable: return sameness::unknown;
    case output_lookup::found: break;
    }
    return is_same_file(open_file, named) ? sameness::same : sameness::different;
}

// Both names are followed to where they lead, as open_output follows the output's: links to
// two spellings of one file are found like two spellings given as arguments.
sameness is_other_spelling(const char* input_name, const char* output_name)
{
    struct stat named;
    resolved_name output;
    resolved_name input;
    sameness answer = sameness::different;
    output_lookup found = find_output(output_name, &output, &named);
    if (found == output_lookup::unreadable) answer = sameness::unknown;
    if (found == output_lookup::found && resolve_name(input_name, &input) != 0) answer = sameness::unknown;
    if (found == output_lookup::found && input.directory != -1 &&
        may_be_other_spelling(input.directory, input.last, output.directory, output.last)) {
        answer = std::strcmp(input.last, output.last) == 0
                     ? sameness::same
                     : spelt_as_one_entry(input.directory, input.last, output.last);
    }
    if (input.directory != -1) close(input.directory);
    if (output.directory != -1) close(output.directory);
    return answer;
}

// The rule careful filters follow: only a regular file can feed its own output back, and only
// while the input's position is short of its end. `quorvel < f > f` finds f already emptied
// by the shell and converts nothing. One stream that is a pipe, a terminal or a device settles
// it; a stream that is not open (EBADF) fails its own read or write; any other failure to read
// an identity (EOVERFLOW for a file over 2 GiB in a program without large-file support) leaves
// the answer unknown.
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
    if (!is_same_file(in, out)) return sameness::different;
    off_t position = lseek(input.handle, 0, SEEK_CUR);
    if (position == -1) return sameness::unknown;
    return position < in.st_size ? sameness::same : sameness::different;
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
error_number write_all(stream s, const void* bytes, std::size_t length)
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

// Linux stores a line break as the LF it is.
bool stores_crlf(stream) { return false; }

std::size_t write_unit(stream) { return 1; }

error_number write_stored(stream s, const void* bytes, std::size_t length)
{
    return write_all(s, bytes, length);
}

error_number close_stream(stream s)
{
    // On Linux the descriptor is gone even when close reports EINTR; never close it twice.
    if (close(s.handle) == -1 && errno != EINTR) return errno;
    return 0;
}

}  // namespace host
