// A library that the end-to-end tests preload into quorvel (LD_PRELOAD) to make faults that a
// real system makes only rarely, or not at the test's will. Each is switched on by a variable
// in quorvel's environment:
//
//   QUORVEL_FAULT_CLOSE_OUTPUT=N  Closing descriptor 1 closes it and then fails with error
//                                 number N, as on a file system that reports a failed write
//                                 only when the file is closed (NFS, FUSE, quotas).
//   QUORVEL_FAULT_OTHER_INODE=P   The file at the absolute path P shows another inode number,
//                                 by name (stat, fstatat) and through every descriptor except
//                                 one open for reading (the input): one file seen as two, as
//                                 on a FUSE file system
//                                 that gives each name its own inode number.
//   QUORVEL_FAULT_OTHER_DEVICE=P  The same, but the file shows another device number: one file
//                                 under two identities, as a stacked file system (overlayfs)
//                                 may show a file of its lower layer.
//   QUORVEL_FAULT_FSTAT_REGULAR=N fstat of a regular file fails with error number N, as a
//                                 32-bit program's does (EOVERFLOW) for a file over 2 GiB: the
//                                 identity of the file cannot be read.
//   QUORVEL_FAULT_READ_FAILS_AT=N A read of a file that can seek (a regular file) fails with EIO
//                                 from position N on, as on a disk with a bad block there: a read
//                                 from before N stops at N, whatever its size, and the next one
//                                 fails.
//   QUORVEL_FAULT_LOCK_NEW_FILE=N New files are made under a name (O_TMPFILE fails with
//                                 EOPNOTSUPP, as on FUSE) and locking one (flock LOCK_EX, which
//                                 waits) fails with error number N, as ENOLCK does on an NFS
//                                 mount without its lock service.
// The C library's fortified read is an inline function of its own, which this library's read
// must not collide with.
#undef _FORTIFY_SOURCE
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

template <typename Function>
Function next_definition(Function, const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// The C library's name for a function of `struct stat` as this library is built: a 32-bit
// program with 64-bit file offsets (i386, armhf) calls fstat64 and the like, which the headers
// make of fstat, so this library's own definitions bear those names too, and the next definition
// must be the one for the same structure.
const char* stat_function(const char* plain, const char* large_file)
{
    return sizeof(off_t) > sizeof(long) ? large_file : plain;
}

// The error number QUORVEL_FAULT_LOCK_NEW_FILE names, or 0.
int new_file_lock_error()
{
    const char* error = std::getenv("QUORVEL_FAULT_LOCK_NEW_FILE");
    return error != nullptr ? std::atoi(error) : 0;
}

// The path whose file shows another identity, or null.
const char* faked_identity()
{
    const char* inode = std::getenv("QUORVEL_FAULT_OTHER_INODE");
    return inode != nullptr ? inode : std::getenv("QUORVEL_FAULT_OTHER_DEVICE");
}

bool is_faked_path(const char* path)
{
    const char* faked = faked_identity();
    return faked != nullptr && path != nullptr && std::strcmp(path, faked) == 0;
}

bool is_faked_name(const char* name)
{
    char resolved[PATH_MAX];
    return faked_identity() != nullptr && realpath(name, resolved) != nullptr &&
           is_faked_path(resolved);
}

bool is_faked_descriptor(int descriptor)
{
    if (faked_identity() == nullptr) return false;
    // quorvel looks at an output through a descriptor for its place only (O_PATH), whose
    // access mode reads as O_RDONLY; the input is the one descriptor really open for reading.
    int flags = fcntl(descriptor, F_GETFL);
    if (flags == -1 || ((flags & O_ACCMODE) == O_RDONLY && (flags & O_PATH) == 0)) return false;
    char link[64];
    char target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
    ssize_t length = readlink(link, target, sizeof target - 1);
    if (length <= 0) return false;
    target[length] = '\0';
    return is_faked_path(target);
}

// Far from any inode number a small test file system hands out.
constexpr unsigned long inode_shift = 0x5a5a5a5aUL;

template <typename Status>
int shifted(int result, Status* status)
{
    if (result != 0) return result;
    if (std::getenv("QUORVEL_FAULT_OTHER_INODE") != nullptr) status->st_ino ^= inode_shift;
    else status->st_dev ^= inode_shift;
    return result;
}

}  // namespace

extern "C" {

int close(int descriptor)
{
    static auto real_close = next_definition(&close, "close");
    int result = real_close(descriptor);
    const char* error = std::getenv("QUORVEL_FAULT_CLOSE_OUTPUT");
    if (descriptor != 1 || result != 0 || error == nullptr) return result;
    errno = std::atoi(error);
    return -1;
}

ssize_t read(int descriptor, void* buffer, size_t count)
{
    static auto real_read = next_definition(&read, "read");
    const char* failing = std::getenv("QUORVEL_FAULT_READ_FAILS_AT");
    off_t position = failing != nullptr ? lseek(descriptor, 0, SEEK_CUR) : -1;
    if (position != -1) {
        off_t bad = static_cast<off_t>(std::atoll(failing));
        if (position >= bad) {
            errno = EIO;
            return -1;
        }
        if (static_cast<off_t>(count) > bad - position) count = static_cast<size_t>(bad - position);
    }
    return real_read(descriptor, buffer, count);
}

int fstat(int descriptor, struct stat* status) noexcept
{
    static auto real_fstat = next_definition(&fstat, stat_function("fstat", "fstat64"));
    int result = real_fstat(descriptor, status);
    const char* error = std::getenv("QUORVEL_FAULT_FSTAT_REGULAR");
    if (result == 0 && error != nullptr && S_ISREG(status->st_mode)) {
        errno = std::atoi(error);
        return -1;
    }
    return is_faked_descriptor(descriptor) ? shifted(result, status) : result;
}

int stat(const char* name, struct stat* status) noexcept
{
    static auto real_stat = next_definition(&stat, stat_function("stat", "stat64"));
    int result = real_stat(name, status);
    return is_faked_name(name) ? shifted(result, status) : result;
}

int openat(int directory, const char* name, int flags, ...)
{
    static auto real_openat = next_definition(&openat, stat_function("openat", "openat64"));
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        std::va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, int));
        va_end(arguments);
    }
    if ((flags & O_TMPFILE) == O_TMPFILE && new_file_lock_error() != 0) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return real_openat(directory, name, flags, mode);
}

int flock(int descriptor, int operation) noexcept
{
    static auto real_flock = next_definition(&flock, "flock");
    int error = new_file_lock_error();
    if (error == 0 || operation != LOCK_EX) return real_flock(descriptor, operation);
    errno = error;
    return -1;
}

// A name in a directory open as a descriptor, as quorvel looks up an output link by link.
int fstatat(int directory, const char* name, struct stat* status, int flags) noexcept
{
    static auto real_fstatat = next_definition(&fstatat, stat_function("fstatat", "fstatat64"));
    int result = real_fstatat(directory, name, status, flags);
    if (result != 0 || faked_identity() == nullptr) return result;
    if ((flags & AT_SYMLINK_NOFOLLOW) != 0 && S_ISLNK(status->st_mode)) return result;
    char link[64];
    char place[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", directory);
    ssize_t length = directory == AT_FDCWD ? -1 : readlink(link, place, sizeof place - 1);
    if (directory != AT_FDCWD && length <= 0) return result;
    char full[2 * PATH_MAX + 2];
    if (name[0] == '/' || directory == AT_FDCWD) {
        std::snprintf(full, sizeof full, "%s", name);
    } else {
        place[length] = '\0';
        std::snprintf(full, sizeof full, "%s/%s", place, name);
    }
    return is_faked_name(full) ? shifted(result, status) : result;
}

}  // extern "C"
