// The host layer on Linux and other POSIX systems: file descriptors, no translation of
// line ends, errno as the error number. Outputs are found as Linux finds them (O_PATH, and
// /proc for the place a link led to).
#include "host/host.h"

#include "core/name_case.h"
#include "core/output_name.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#if defined(__linux__) && (defined(__aarch64__) || defined(__arm__))
#endif
#include <sys/random.h>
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

// Attempts at a temporary name before giving up. Names come from the system's random source,
// so a name taken by another program costs one more attempt, and names made beforehand by
// another user cannot stop the run.
constexpr int temporary_name_attempts = 100;
constexpr char temporary_prefix[] = ".quorvel-";
constexpr std::size_t temporary_random_bytes = 8;

// A directory opened only to look up, create, rename and remove names in it, which needs no
// right to list it; and one opened to list its entries.
constexpr int directory_use = O_PATH | O_DIRECTORY | O_CLOEXEC;
constexpr int directory_listing = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

}  // namespace

// What finish_output needs of an output written into a new file: the directory that holds the
// old output (after every link), the old output's name in it and the new file's, and the old
// output's owner and permission bits, where there is an old output.
struct output_state {
    int directory = -1;
    bool has_old = false;
    struct stat old {};
    char replaced_name[NAME_MAX + 1] = {};
    char temporary_name[sizeof temporary_prefix + 2 * temporary_random_bytes] = {};
};

namespace {

// Closes a descriptor when it goes out of scope, unless it is handed on (release).
class descriptor_guard {
public:
    explicit descriptor_guard(int descriptor = -1) : descriptor_(descriptor) {}
    descriptor_guard(const descriptor_guard&) = delete;
    descriptor_guard& operator=(const descriptor_guard&) = delete;
    ~descriptor_guard() { reset(-1); }
    int get() const { return descriptor_; }
    void reset(int descriptor)
    {
        if (descriptor_ != -1) close(descriptor_);
        descriptor_ = descriptor;
    }
    int release()
    {
        int descriptor = descriptor_;
        descriptor_ = -1;
        return descriptor;
    }

private:
    int descriptor_;
};

// Opens the directory part of `name` (the current directory when it has none) for use, and
// points `*last` at its last component. The system follows the links on the way.
int open_directory_part(const char* name, const char** last)
{
    const char* slash = std::strrchr(name, '/');
    *last = slash == nullptr ? name : slash + 1;
    if (slash == nullptr) return open(".", directory_use);
    char directory[quorvel::name_buffer_size];
    std::size_t length = slash == name ? 1 : static_cast<std::size_t>(slash - name);
    if (length >= sizeof directory) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(directory, name, length);
    directory[length] = '\0';
    return open(directory, directory_use);
}

// The path of the file open as `descriptor`, as the system found it (after every link): true
// for an absolute path, false where there is none (a pipe, a deleted file) or /proc cannot say.
bool path_of(int descriptor, char* path, std::size_t capacity)
{
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
    ssize_t length = readlink(link, path, capacity - 1);
    if (length <= 0 || static_cast<std::size_t>(length) >= capacity - 1) return false;
    path[length] = '\0';
    return path[0] == '/';
}

// What an output name leads to, found by one lookup in which the system follows every link.
struct found_output {
    int file = -1;  // the file the name leads to (a descriptor for its place only), or -1: none
    struct stat status {};
    // A file made empty and without permission bits where a link that led nowhere pointed, to
    // learn where that is; it goes again as soon as its place is known.
    bool placeholder = false;
};

// Whether a file just made through a link is the placeholder quorvel made, and no file that
// appeared there meanwhile: only a file made by this open has no permission bits, no bytes and
// this user as its owner.
bool is_placeholder(const struct stat& status)
{
    return S_ISREG(status.st_mode) && (status.st_mode & 07777) == 0 && status.st_size == 0 &&
           status.st_nlink == 1 && status.st_uid == geteuid();
}

// Looks `last` up in `directory`, the system following a link there with its own rules. A link
// that leads nowhere yet is followed into creating the file it names, again by the system and its
// rules (a link in a sticky directory that another user owns is refused, as for `cat > name`).
error_number find_output(int directory, const char* last, found_output* found)
{
    found->file = openat(directory, last, O_PATH | O_CLOEXEC);
    bool made = false;
    if (found->file == -1) {
        if (errno != ENOENT) return errno;
        struct stat entry;
        if (fstatat(directory, last, &entry, AT_SYMLINK_NOFOLLOW) == -1) return errno == ENOENT ? 0 : errno;
        if (!S_ISLNK(entry.st_mode)) return ENOENT;
        found->file = openat(directory, last, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
        if (found->file == -1) return errno;
        made = true;
    }
    if (fstat(found->file, &found->status) == -1) return errno;
    found->placeholder = made && is_placeholder(found->status);
    return 0;
}

// Whether `name` in `directory` is the entry of the file with the identity `status` itself,
// not a link to it: the place to replace it.
bool is_entry_of(int directory, const char* name, const struct stat& status)
{
    struct stat entry;
    return fstatat(directory, name, &entry, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(entry.st_mode) &&
           is_same_file(entry, status);
}

// Where a found file is: the directory that holds its entry and its name there, and its whole
// path. The output name's own entry when no link was followed; otherwise the place the system's
// links led to, as /proc shows it, checked to hold the found file before anything is made
// beside it.
struct place {
    int directory = -1;
    char name[NAME_MAX + 1] = {};
    char* path = nullptr;
};

// Room for the paths of the output and the input as /proc shows them: too large for the stack
// together, it is taken once for each file argument.
struct path_room {
    char output[PATH_MAX];
    char input[PATH_MAX];
};

error_number find_place(int directory, const char* last, const found_output& found, place* at)
{
    if (!path_of(found.file, at->path, PATH_MAX)) return ENOENT;
    char* slash = std::strrchr(at->path, '/');
    std::size_t length = std::strlen(slash + 1);
    if (length >= sizeof at->name) return ENAMETOOLONG;
    std::memcpy(at->name, slash + 1, length + 1);
    if (std::strcmp(at->name, last) == 0 && is_entry_of(directory, last, found.status)) {
        at->directory = fcntl(directory, F_DUPFD_CLOEXEC, 0);
        return at->directory == -1 ? errno : 0;
    }
    // The path up to its last component, the root as "/".
    char* end = slash == at->path ? slash + 1 : slash;
    char kept = *end;
    *end = '\0';
    at->directory = open(at->path, directory_use);
    *end = kept;
    if (at->directory == -1) return errno;
    // The name was changed while it was looked at: nothing is made beside what it is now.
    return is_entry_of(at->directory, at->name, found.status) ? 0 : EAGAIN;
}

// Whether the directory open as `directory` holds entries spelt exactly `first` and `second`:
// "different" when it has both (a file system that tells case apart), "same" when it lacks
// either (that spelling has no entry of its own: it names the other's), "unknown" when it
// cannot be read.
sameness entries_spelt(int directory, const char* first, const char* second)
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

// A component of a path: NUL-terminated, and whether it fits.
bool copy_component(const char* from, std::size_t length, char* to)
{
    if (length > NAME_MAX) return false;
    std::memcpy(to, from, length);
    to[length] = '\0';
    return true;
}

// Whether the absolute paths `a` and `b`, equal but for letter case, lead to one file: component
// by component, each pair spelt differently is one entry unless the directory holding them has
// an entry for each spelling. Decided from the entries and never from identities, which some
// file systems that ignore case get wrong (exfat-fuse gives each spelling its own inode number).
// `a` is cut for a moment at each such component to open its directory.
sameness is_one_path_in_two_spellings(char* a, const char* b)
{
    std::size_t a_at = 0;
    std::size_t b_at = 0;
    while (a[a_at] == '/' && b[b_at] == '/') {
        std::size_t a_length = std::strcspn(a + a_at + 1, "/");
        std::size_t b_length = std::strcspn(b + b_at + 1, "/");
        char a_name[NAME_MAX + 1];
        char b_name[NAME_MAX + 1];
        if (!copy_component(a + a_at + 1, a_length, a_name) || !copy_component(b + b_at + 1, b_length, b_name)) {
            return sameness::unknown;
        }
        if (std::strcmp(a_name, b_name) != 0) {
            std::size_t end = a_at == 0 ? 1 : a_at;
            char kept = a[end];
            a[end] = '\0';
            descriptor_guard parent(open(a, directory_use));
            a[end] = kept;
            if (parent.get() == -1) return sameness::unknown;
            sameness one_entry = entries_spelt(parent.get(), a_name, b_name);
            if (one_entry != sameness::same) return one_entry;
        }
        a_at += 1 + a_length;
        b_at += 1 + b_length;
    }
    return a[a_at] == '\0' && b[b_at] == '\0' ? sameness::same : sameness::different;
}

// Whether the output at `room->output` is the input under another spelling, on a file system
// that ignores case: an argument NOTES.WRD and its output NOTES.wrd, or links that lead to
// M/D/a.wrd and M/d/A.WRD. Costs a directory read only for paths that differ in letter case
// alone.
sameness is_input_spelt_otherwise(stream input, path_room* room)
{
    if (!path_of(input.handle, room->input, sizeof room->input)) return sameness::different;
    if (std::strcmp(room->input, room->output) == 0) return sameness::same;
    if (!quorvel::same_name_ignoring_case(room->input, room->output)) return sameness::different;
    return is_one_path_in_two_spellings(room->input, room->output);
}

// The input compared with an existing regular output: by identity, then by spelling.
sameness is_the_input(stream input, const found_output& found, path_room* room)
{
    struct stat open_file;
    if (fstat(input.handle, &open_file) == -1) return sameness::unknown;
    if (is_same_file(open_file, found.status)) return sameness::same;
    return is_input_spelt_otherwise(input, room);
}

// How far the system protects files of this kind from being written by others in shared sticky
// directories (fs.protected_regular, fs.protected_fifos): 0 not at all, 1 in world-writable ones,
// 2 in group-writable ones too. A setting that cannot be read counts as 1, the usual one.
int protection_of_shared_files(const struct stat& file)
{
    const char* setting = S_ISREG(file.st_mode)    ? "/proc/sys/fs/protected_regular"
                          : S_ISFIFO(file.st_mode) ? "/proc/sys/fs/protected_fifos"
                                                   : nullptr;
    if (setting == nullptr) return 0;
    int descriptor = open(setting, O_RDONLY | O_CLOEXEC);
    if (descriptor == -1) return 1;
    char level = '1';
    bool got = read(descriptor, &level, 1) == 1;
    close(descriptor);
    return got && level >= '0' && level <= '9' ? level - '0' : 1;
}

// The system's rule for a file that another user keeps in a shared sticky directory (/tmp): an
// open that may create it (`cat > out`) is refused, root's included, so that nobody can plant a
// file that receives another user's words. A rename over the file, and a FIFO opened again
// through its descriptor, escape that rule, so it is applied here, with the system's setting.
error_number may_write_shared(const struct stat& holder, const struct stat& file)
{
    if ((holder.st_mode & S_ISVTX) == 0 || file.st_uid == holder.st_uid || file.st_uid == geteuid()) return 0;
    int level = protection_of_shared_files(file);
    bool shared = (level >= 1 && (holder.st_mode & S_IWOTH) != 0) || (level >= 2 && (holder.st_mode & S_IWGRP) != 0);
    return shared ? EACCES : 0;
}

// In a directory with the sticky bit (/tmp, a shared drop box) the system lets only the owner
// of a file, the owner of the directory or a privileged user replace it; refused here by that
// rule, before anything is converted, rather than by the rename after the whole conversion. The
// rule for writing another user's file there holds too (may_write_shared).
error_number may_replace_in(int directory, const struct stat& old)
{
    struct stat holder;
    if (fstat(directory, &holder) == -1) return errno;
    uid_t user = geteuid();
    bool may = (holder.st_mode & S_ISVTX) == 0 || old.st_uid == user || holder.st_uid == user || user == 0;
    return may ? may_write_shared(holder, old) : EPERM;
}

// A FIFO that another user keeps in a shared sticky directory, by the same rule. A FIFO without
// a place in a directory (a pipe that /proc shows as "pipe:[…]") is in none.
error_number may_write_fifo(int directory, const char* last, const found_output& found)
{
    if (!S_ISFIFO(found.status.st_mode)) return 0;
    std::unique_ptr<path_room> room(new (std::nothrow) path_room);
    if (!room) return ENOMEM;
    if (!path_of(found.file, room->output, sizeof room->output)) return 0;
    place at;
    at.path = room->output;
    error_number error = find_place(directory, last, found, &at);
    descriptor_guard place_directory(at.directory);
    if (error != 0) return error;
    struct stat holder;
    if (fstat(at.directory, &holder) == -1) return errno;
    return may_write_shared(holder, found.status);
}

// `name` with the case of its ASCII letters swapped: another spelling of it. False when it has
// no ASCII letter.
bool other_spelling(const char* name, char* other)
{
    bool changed = false;
    for (; *name != '\0'; ++name, ++other) {
        char c = *name;
        bool upper = c >= 'A' && c <= 'Z';
        bool lower = c >= 'a' && c <= 'z';
        *other = upper ? static_cast<char>(c - 'A' + 'a') : lower ? static_cast<char>(c - 'a' + 'A') : c;
        changed = changed || upper || lower;
    }
    *other = '\0';
    return changed;
}

// On a file system that ignores case, an output found under another spelling than its entry's
// (b.wrd for B.WRD) is replaced under the entry's spelling. Such a file system is recognised by
// another spelling of the name finding a file too; only then is the directory read.
void keep_spelling_of_entry(int directory, char* name)
{
    char other[NAME_MAX + 1];
    struct stat status;
    if (!other_spelling(name, other) || fstatat(directory, other, &status, AT_SYMLINK_NOFOLLOW) == -1) return;
    int listing = openat(directory, ".", directory_listing);
    if (listing == -1) return;
    DIR* entries = fdopendir(listing);
    if (entries == nullptr) {
        close(listing);
        return;
    }
    char spelling[NAME_MAX + 1] = {};
    int matches = 0;
    while (const dirent* entry = readdir(entries)) {
        if (std::strcmp(entry->d_name, name) == 0) {
            matches = 0;
            break;
        }
        if (quorvel::same_name_ignoring_case(entry->d_name, name) && std::strlen(entry->d_name) < sizeof spelling) {
            std::strcpy(spelling, entry->d_name);
            ++matches;
        }
    }
    closedir(entries);
    if (matches == 1) std::strcpy(name, spelling);
}

// A name that no output name can be, whatever its length, and that nobody can guess: the
// system's random source. Hidden, as dot files are.
error_number make_temporary_name(char* name)
{
    unsigned char random[temporary_random_bytes];
    ssize_t got = -1;
    do {
        got = getrandom(random, sizeof random, 0);
    } while (got == -1 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof random)) return got == -1 ? errno : EIO;
    static constexpr char digits[] = "0123456789abcdef";
    std::memcpy(name, temporary_prefix, sizeof temporary_prefix - 1);
    char* next = name + sizeof temporary_prefix - 1;
    for (unsigned char byte : random) {
        *next++ = digits[byte >> 4];
        *next++ = digits[byte & 0x0f];
    }
    *next = '\0';
    return 0;
}

// Creates the new file beside the output, born with permission bits no wider than it will end
// with: the old output's owner bits at most (widened to the old output's bits only once it is
// written), or for a new output the usual 0666 less the umask.
error_number create_new_file(output_state* state, int* descriptor)
{
    mode_t mode = state->has_old ? (state->old.st_mode & 0600) : 0666;
    for (int attempt = 0; attempt < temporary_name_attempts; ++attempt) {
        if (error_number error = make_temporary_name(state->temporary_name)) return error;
        *descriptor = openat(state->directory, state->temporary_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (*descriptor != -1) return 0;
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

// An existing output that is no regular file (a device such as a link to /dev/null, a FIFO) is
// written as it is: it holds no input to lose. It is opened again from the descriptor the one
// lookup gave, for writing, and without blocking, so that a FIFO with nobody reading it fails
// with "No such device or address" instead of holding the run forever; writes then block as
// usual.
error_number open_directly(const found_output& found, output* prepared)
{
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", found.file);
    int descriptor = open(link, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor == -1) return errno;
    int flags = fcntl(descriptor, F_GETFL);
    if (flags == -1 || fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) == -1) {
        int error = errno;
        close(descriptor);
        return error;
    }
    prepared->s = {descriptor};
    return 0;
}

output_preparation refused(error_number error) { return {output_refusal::error, error}; }

// What an existing regular output must pass before a new file is made to replace it: it is not
// the input, the user may write it, and the system would let the user replace it.
output_preparation check_old_output(stream input, const found_output& found, const place& at, path_room* room)
{
    sameness input_is_output = is_the_input(input, found, room);
    if (input_is_output == sameness::same) return {output_refusal::same_file, 0};
    if (input_is_output == sameness::unknown) return {output_refusal::cannot_tell, 0};
    // A read-only output stays read-only: it is not replaced behind its owner's back.
    if (faccessat(at.directory, at.name, W_OK, AT_EACCESS) == -1) return refused(errno);
    if (error_number error = may_replace_in(at.directory, found.status)) return refused(error);
    return {};
}

// The owner goes first, as a change of owner may clear permission bits. Only a privileged user
// may give a file away; a member of the old output's group may still give it that group, so a
// shared group-writable output stays in its group. A file system without Unix owners or modes
// (exFAT, FAT) refuses all of it, which costs nothing: its files have none to keep. No refusal
// fails the conversion.
void keep_owner_and_mode(int descriptor, const struct stat& old)
{
    if (fchown(descriptor, old.st_uid, old.st_gid) == -1) {
        bool group_kept = fchown(descriptor, static_cast<uid_t>(-1), old.st_gid) == 0;
        (void)group_kept;
    }
    fchmod(descriptor, old.st_mode & 0777);
}

// Makes the new file that replaces `name` in `directory` (which it takes over), the old output
// there being `old`, or none.
output_preparation prepare_new_file(int directory, const char* name, const struct stat* old, output* prepared)
{
    descriptor_guard place(directory);
    output_state* state = new (std::nothrow) output_state;
    if (state == nullptr) return refused(ENOMEM);
    std::size_t length = std::strlen(name);
    if (length >= sizeof state->replaced_name) {
        delete state;
        return refused(ENAMETOOLONG);
    }
    std::memcpy(state->replaced_name, name, length + 1);
    state->directory = place.get();
    state->has_old = old != nullptr;
    if (old != nullptr) {
        state->old = *old;
        keep_spelling_of_entry(state->directory, state->replaced_name);
    }
    int descriptor = -1;
    if (error_number error = create_new_file(state, &descriptor)) {
        delete state;
        return refused(error);
    }
    place.release();
    *prepared = {{descriptor}, state};
    return {};
}

// The output found as a file: written directly, refused, or replaced by a new file. A
// placeholder made through a link goes at once: the output is then new.
output_preparation prepare_found(stream input, int directory, const char* last, const found_output& found,
                                 output* prepared)
{
    if (S_ISDIR(found.status.st_mode)) return refused(EISDIR);
    if (!S_ISREG(found.status.st_mode)) {
        error_number error = may_write_fifo(directory, last, found);
        if (error == 0) error = open_directly(found, prepared);
        return error == 0 ? output_preparation{} : refused(error);
    }
    std::unique_ptr<path_room> room(new (std::nothrow) path_room);
    if (!room) return refused(ENOMEM);
    place at;
    at.path = room->output;
    error_number error = find_place(directory, last, found, &at);
    descriptor_guard place_directory(at.directory);
    if (error != 0) return refused(error);
    if (found.placeholder) {
        if (unlinkat(at.directory, at.name, 0) == -1) return refused(errno);
        return prepare_new_file(place_directory.release(), at.name, nullptr, prepared);
    }
    output_preparation checked = check_old_output(input, found, at, room.get());
    if (checked.refusal != output_refusal::none) return checked;
    return prepare_new_file(place_directory.release(), at.name, &found.status, prepared);
}

}  // namespace

// The output's name is looked up once, by the system (find_output); every check looks at what
// that lookup found, through its descriptor.
output_preparation prepare_output(stream input, const char* /*input_name*/, const char* output_name, output* prepared)
{
    const char* last = nullptr;
    descriptor_guard directory(open_directory_part(output_name, &last));
    if (directory.get() == -1) return refused(errno);
    found_output found;
    error_number error = find_output(directory.get(), last, &found);
    descriptor_guard file(found.file);
    if (error != 0) return refused(error);
    if (found.file != -1) return prepare_found(input, directory.get(), last, found, prepared);
    return prepare_new_file(directory.release(), last, nullptr, prepared);
}

error_number finish_output(output* prepared, bool converted)
{
    output_state* state = prepared->state;
    if (state == nullptr) return close_stream(prepared->s);
    if (converted && state->has_old) keep_owner_and_mode(prepared->s.handle, state->old);
    error_number error = close_stream(prepared->s);
    int directory = state->directory;
    if (converted && error == 0 &&
        renameat(directory, state->temporary_name, directory, state->replaced_name) == -1) {
        error = errno;
    }
    if (!converted || error != 0) unlinkat(directory, state->temporary_name, 0);
    close(directory);
    delete state;
    prepared->state = nullptr;
    return error;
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
