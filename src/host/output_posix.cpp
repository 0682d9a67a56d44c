// Output preparation on Linux and other POSIX systems: the output located once, refused by one
// list of checks, then opened as it is or made as a new file that takes its place at the end.
//
// How Linux is asked:
//
// Locate. The directory part of the output name is opened (O_PATH), by the system, and held
// while the outputs of a run go to the same directory part, with what was learnt of it: its
// status, whether it ignores letter case, whether it makes unnamed files. The output's entry is
// looked at without following it (fstatat, AT_SYMLINK_NOFOLLOW): where it is no link, that one
// call gives the output's place (the held directory and the name), its identity and its kind.
// Where it is a link, the system follows it, with its own rules (openat O_PATH: a link that
// fs.protected_symlinks forbids answers EACCES, too many ELOOP, one that leads nowhere ENOENT),
// and the place at its end is found by reading the links hop by hop (readlinkat, each target's
// directory part opened by the system from the directory of its link), then checked to be the
// file the system found, or, for a link that leads nowhere, to be missing still. No path is ever
// longer than one link's target, so a directory whose path is longer than PATH_MAX works, and
// /proc is not needed for it.
//
// Refuse. One list of checks over the input and what was located (check_output); the shared
// directories' rules are the system's: another user's file in a sticky directory is replaced
// only by the directory's owner or root, and written by nobody else where fs.protected_regular
// or fs.protected_fifos say so.
//
// Open. A FIFO or a device is opened again by the system (O_NOFOLLOW where no link was followed),
// without blocking, and checked to be the file located. A regular or missing output gets a new
// file in the directory that holds (or will hold) its entry, on the same file system, so that a
// rename puts it in place: where the file system makes them, an unnamed file (O_TMPFILE), linked
// in under a random name only after the whole conversion (by its descriptor, AT_EMPTY_PATH, or
// where the system does not allow that, through /proc/self/fd) and renamed over the output at
// once, so that a kill at any moment before leaves nothing; elsewhere (exfat-fuse and other FUSE
// file systems; a system that allows neither) a hidden file under a random name from the start. A link that leads
// nowhere gets its file only by that final rename: a failed run creates nothing there.
//
// Finish. A new file written whole gets the old output's owner, bits and access control list,
// and waits, open and locked (flock), with others: they take their places together, after one
// syncfs for each file system they are on, each linked in under a random name where it has none
// and renamed over its output. A kill between link and rename leaves the file under its random
// name; the next run that holds that directory removes what no live run holds locked.
//
// /proc is read only where a link was followed and the place it led to ignores letter case: the
// paths of input and output are then compared; without /proc that is reported as cannot tell.
#include "host/host.h"
#include "host/same_file_posix.h"

#include "core/output_name.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace host {
namespace {

// A directory opened only to look up, create, rename and remove names in it, which needs no
// right to list it; and one opened to list its entries.
constexpr int directory_use = O_PATH | O_DIRECTORY | O_CLOEXEC;
constexpr int directory_listing = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// As many links as the system follows in one lookup.
constexpr int most_link_hops = 40;

enum class answer { unknown, yes, no };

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

}  // namespace

// New files written whole that wait to take their outputs' place, in the order they were
// finished, each with its descriptor (which holds its lock) and, once committed, its error; and
// the failures of those committed, until the front end takes them (after each file: so at most
// two commits' worth). At most `capacity` wait: fewer where the process may open few files, as
// each holds a descriptor, and one more where it owns its directory. Each commit costs a syncfs,
// a journal commit and a flush of the disk's cache, whatever the number of files: the more wait,
// the fewer of those a run makes.
constexpr std::size_t most_waiting_outputs = 4096;
constexpr rlim_t descriptors_wanted = 2 * most_waiting_outputs + 64;
struct output_queue {
    output_state* waiting[most_waiting_outputs] = {};
    int descriptors[most_waiting_outputs] = {};
    error_number errors[most_waiting_outputs] = {};
    std::size_t count = 0;
    std::size_t capacity = 1;
    output_failure failures[2 * most_waiting_outputs] = {};
    std::size_t failure_count = 0;
    std::size_t failures_taken = 0;
    // Room for an access control list as long as any file system here allows (ext4 takes one
    // block's worth), and whether the held directory has a default list, which new files inherit.
    char acl[4096 + 64] = {};
    answer default_acl = answer::unknown;
};

// The directory that a run's outputs go to, held open while they share a directory part, and
// what was learnt of it.
struct held_directory {
    char part[quorvel::name_buffer_size] = {};  // the directory part it was opened by
    int descriptor = -1;
    struct stat status {};
    letter_case names = letter_case::unknown;
    bool makes_unnamed_files = true;
};

// What a run learns once: whether an unnamed file can be linked in (by its descriptor, or
// through /proc/self/fd: yes where /proc is there), and the user and group that a new file gets.
struct run_facts {
    answer links_unnamed = answer::unknown;
    uid_t user = 0;
    gid_t group = 0;
};

// Random bytes for temporary names, drawn from the system a few dozen names at a time; the last
// `left` of them are unused.
struct random_pool {
    unsigned char bytes[256] = {};
    std::size_t left = 0;
};

// Everything a run keeps from one output to the next: the held directory, the run's facts, the
// random bytes, room for paths, and the new files that wait to take their places.
struct output_directories {
    held_directory held;
    run_facts run;
    random_pool random;
    path_scratch scratch;
    output_queue queue;
};

// What finish_output needs of an output written into a new file: the directory that holds the
// output's entry, the entry's name and the new file's, whether the new file has no name yet, and
// what it takes over from the old output, where there is one.
struct output_state {
    output_directories* directories = nullptr;  // the run's, which outlives every output
    int directory = -1;
    int owned_directory = -1;          // the directory where a link led away from the held one, or
                                       // the held one where the run went on to another
    const char* input_name = nullptr;  // the input's name, for a failure found when committed
    dev_t device = 0;                  // the file system of the new file
    bool unnamed = false;
    bool temporary_made = false;
    bool has_old = false;
    struct stat old {};
    bool owner_needed = true;
    char replaced_name[NAME_MAX + 1] = {};
    char temporary_name[quorvel::temporary_name_size] = {};
};

output_directories* start_outputs()
{
    output_directories* directories = new (std::nothrow) output_directories;
    if (directories == nullptr) return nullptr;
    if (faccessat(AT_FDCWD, "/proc/self/fd", X_OK, 0) == 0) directories->run.links_unnamed = answer::yes;
    // A waiting output holds one descriptor, and one more where it owns its directory: the
    // soft limit is raised towards that where the hard one allows (it is 1024 by default, the
    // hard one far more), and room is left for the input, the directories and the standard
    // streams.
    struct rlimit files {};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        if (files.rlim_cur < descriptors_wanted && files.rlim_max > files.rlim_cur) {
            rlimit raised{std::min(files.rlim_max, descriptors_wanted), files.rlim_max};
            if (setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
        }
        rlim_t room = files.rlim_cur > 64 ? (files.rlim_cur - 64) / 2 : 1;
        directories->queue.capacity = std::clamp<rlim_t>(room, 1, most_waiting_outputs);
    }
    directories->run.user = geteuid();
    directories->run.group = getegid();
    return directories;
}

void end_outputs(output_directories* directories)
{
    if (directories == nullptr) return;
    output_queue& queue = directories->queue;
    for (std::size_t i = 0; i < queue.count; ++i) {
        output_state* state = queue.waiting[i];
        if (state->temporary_made) unlinkat(state->directory, state->temporary_name, 0);
        close(queue.descriptors[i]);
        if (state->owned_directory != -1) close(state->owned_directory);
        delete state;
    }
    if (directories->held.descriptor != -1) close(directories->held.descriptor);
    delete directories;
}

namespace {

output_preparation refused(error_number error) { return {output_refusal::error, error}; }

// Closes the held directory, or hands it to the last waiting output in it, which closes it
// once every waiting output has taken its place.
void let_go_of_directory(const held_directory& held, output_queue& queue)
{
    for (std::size_t i = queue.count; i-- > 0;) {
        if (queue.waiting[i]->directory == held.descriptor) {
            queue.waiting[i]->owned_directory = held.descriptor;
            return;
        }
    }
    close(held.descriptor);
}

// Removes what killed runs of this user left in `directory`: new files under a temporary name
// that no live run holds locked (a live run holds its new file locked from its creation until
// it has taken its place; the system drops the lock of a process that ends). Only regular files,
// looked at without following links and opened without blocking, and removed only while this
// run holds the lock, so never a file that a live run still writes.
void remove_leftovers(int directory, uid_t user)
{
    int listing = openat(directory, ".", directory_listing);
    if (listing == -1) return;
    DIR* entries = fdopendir(listing);
    if (entries == nullptr) {
        close(listing);
        return;
    }
    while (const dirent* entry = readdir(entries)) {
        if (!quorvel::is_temporary_name(entry->d_name)) continue;
        struct stat found;
        if (fstatat(directory, entry->d_name, &found, AT_SYMLINK_NOFOLLOW) == -1 ||
            !S_ISREG(found.st_mode) || found.st_uid != user) {
            continue;
        }
        descriptor_guard file(openat(directory, entry->d_name,
                                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat opened;
        if (file.get() == -1 || fstat(file.get(), &opened) == -1 || !is_same_file(opened, found))
            continue;
        if (flock(file.get(), LOCK_EX | LOCK_NB) == -1) continue;
        if (fstatat(directory, entry->d_name, &found, AT_SYMLINK_NOFOLLOW) == 0 &&
            is_same_file(opened, found)) {
            unlinkat(directory, entry->d_name, 0);
        }
    }
    closedir(entries);
}

// Holds the directory part of `name` (the current directory when it has none), opened by the
// system, which follows the links on the way; the one already held when the part is the same
// and still names it.
// Points `*last` at the name's last component.
// Whether the held directory is still the one its directory part names: one that was renamed or
// replaced since it was held (`mv d d.bak; mkdir d` during a run) is let go, so that each output
// goes to the directory its argument names when the output is prepared. The current directory
// stays itself whatever its name becomes.
bool still_named(const held_directory& held)
{
    if (held.part[0] == '\0') return true;
    struct stat now;
    return stat(held.part, &now) == 0 && is_same_file(now, held.status);
}

error_number hold_directory(output_directories& kept, const char* name, const char** last)
{
    const char* slash = std::strrchr(name, '/');
    *last = slash == nullptr ? name : slash + 1;
    std::size_t length = slash == nullptr ? 0 : slash == name ? 1 : static_cast<std::size_t>(slash - name);
    std::string_view part(name, length);
    held_directory& held = kept.held;
    if (held.descriptor != -1 && part == held.part && still_named(held)) return 0;
    if (held.descriptor != -1) let_go_of_directory(held, kept.queue);
    held.descriptor = -1;
    held.part[0] = '\0';
    held.names = letter_case::unknown;
    held.makes_unnamed_files = true;
    char path[quorvel::name_buffer_size];
    if (length >= sizeof path) return ENAMETOOLONG;
    std::memcpy(path, name, length);
    path[length] = '\0';
    int directory = open(length == 0 ? "." : path, directory_use);
    if (directory == -1) return errno;
    if (fstat(directory, &held.status) == -1) {
        int error = errno;
        close(directory);
        return error;
    }
    held.descriptor = directory;
    std::memcpy(held.part, path, length + 1);
    remove_leftovers(directory, kept.run.user);
    kept.queue.default_acl = answer::unknown;
    return 0;
}

enum class output_kind { missing, regular, directory, other };

output_kind kind_of(const struct stat& status)
{
    if (S_ISREG(status.st_mode)) return output_kind::regular;
    if (S_ISDIR(status.st_mode)) return output_kind::directory;
    return output_kind::other;
}

// What one lookup of the output's name found: the directory that holds the entry (the held one,
// or the one a link led to, then owned here; -1 for a FIFO or device whose entry no link shows,
// such as a pipe that /proc shows as "pipe:[…]"), the entry's name there, the file's status and
// kind.
struct located_output {
    int directory = -1;
    descriptor_guard owned;
    char name[NAME_MAX + 1] = {};
    struct stat status {};
    output_kind kind = output_kind::missing;
    bool followed_link = false;
};

// Reads the link `located->name` in `located->directory` and the links it leads to, hop by hop,
// to the entry that is no link, or is missing: each target's directory part is opened by the
// system from the link's directory. `*end` gets that entry's status; false `*exists` for none.
error_number follow_to_entry(path_scratch& scratch, located_output* located, struct stat* end,
                             bool* exists)
{
    for (int hop = 0; hop < most_link_hops; ++hop) {
        ssize_t length =
            readlinkat(located->directory, located->name, scratch.target, sizeof scratch.target);
        if (length == -1) return errno;
        if (static_cast<std::size_t>(length) >= sizeof scratch.target) return ENAMETOOLONG;
        scratch.target[length] = '\0';
        char* slash = std::strrchr(scratch.target, '/');
        const char* base = slash == nullptr ? scratch.target : slash + 1;
        std::size_t base_length = std::strlen(base);
        if (base_length == 0) return EISDIR;  // a target that ends in '/' names a directory
        if (base_length > NAME_MAX) return ENAMETOOLONG;
        std::memcpy(located->name, base, base_length + 1);
        if (slash != nullptr) {
            slash[slash == scratch.target ? 1 : 0] = '\0';
            int next = openat(located->directory, scratch.target, directory_use);
            if (next == -1) return errno;
            located->owned.reset(next);
            located->directory = next;
        }
        if (fstatat(located->directory, located->name, end, AT_SYMLINK_NOFOLLOW) == -1) {
            if (errno != ENOENT) return errno;
            *exists = false;
            return 0;
        }
        if (!S_ISLNK(end->st_mode)) {
            *exists = true;
            return 0;
        }
    }
    return ELOOP;
}

// The output's name is a link: the system follows it with its rules, and the entry it leads to
// is found by follow_to_entry and checked against what the system found. An entry changed in
// between is refused (EAGAIN), except for a FIFO or device that no entry shows, which has none.
error_number locate_through_link(const held_directory& held, path_scratch& scratch,
                                 const char* last, located_output* located)
{
    located->followed_link = true;
    descriptor_guard found(openat(held.descriptor, last, O_PATH | O_CLOEXEC));
    if (found.get() == -1 && errno != ENOENT) return errno;
    bool found_exists = found.get() != -1;
    if (found_exists && fstat(found.get(), &located->status) == -1) return errno;
    struct stat end {};
    bool end_exists = false;
    if (error_number error = follow_to_entry(scratch, located, &end, &end_exists)) return error;
    if (!found_exists) return end_exists ? EAGAIN : 0;
    located->kind = kind_of(located->status);
    if (end_exists && is_same_file(end, located->status)) return 0;
    if (located->kind != output_kind::other) return EAGAIN;
    located->owned.reset(-1);
    located->directory = -1;
    return 0;
}

// Locates the output `last` in the held directory.
error_number locate(const held_directory& held, path_scratch& scratch, const char* last,
                    located_output* located)
{
    std::size_t length = std::strlen(last);
    if (length > NAME_MAX) return ENAMETOOLONG;
    std::memcpy(located->name, last, length + 1);
    located->directory = held.descriptor;
    struct stat entry;
    if (fstatat(held.descriptor, last, &entry, AT_SYMLINK_NOFOLLOW) == -1)
        return errno == ENOENT ? 0 : errno;
    if (S_ISLNK(entry.st_mode)) return locate_through_link(held, scratch, last, located);
    located->status = entry;
    located->kind = kind_of(entry);
    return 0;
}

// The status of the directory that holds the located entry.
error_number status_of_place(const held_directory& held, const located_output& located,
                             struct stat* holder)
{
    if (located.directory == held.descriptor) {
        *holder = held.status;
        return 0;
    }
    return fstat(located.directory, holder) == -1 ? errno : 0;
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
// file that receives another user's words. A rename over the file, and a FIFO opened without
// O_CREAT, escape that rule, so it is applied here, with the system's setting.
error_number may_write_shared(const struct stat& holder, const struct stat& file, uid_t user)
{
    if ((holder.st_mode & S_ISVTX) == 0 || file.st_uid == holder.st_uid || file.st_uid == user) return 0;
    int level = protection_of_shared_files(file);
    bool shared = (level >= 1 && (holder.st_mode & S_IWOTH) != 0) || (level >= 2 && (holder.st_mode & S_IWGRP) != 0);
    return shared ? EACCES : 0;
}

// In a directory with the sticky bit (/tmp, a shared drop box) the system lets only the owner
// of a file, the owner of the directory or a privileged user replace it; refused here by that
// rule, before anything is converted, rather than by the rename after the whole conversion.
error_number may_replace_in(const struct stat& holder, const struct stat& old, uid_t user)
{
    bool may = (holder.st_mode & S_ISVTX) == 0 || old.st_uid == user || holder.st_uid == user || user == 0;
    return may ? 0 : EPERM;
}

// What check_output answers: whether the output may be prepared, and how its directory spells
// the old output's entry, which the new file takes at the end.
struct check_answer {
    output_preparation verdict;
    quorvel::spelling_choice spelling;
};

check_answer refusal(output_refusal why) { return {{why, 0}, {}}; }
check_answer refusal(error_number error) { return {refused(error), {}}; }

// Where the one decision answers other than "different".
check_answer refusal(sameness same)
{
    return refusal(same == sameness::same ? output_refusal::same_file
                                          : output_refusal::cannot_tell);
}

// The one list of checks that an output passes before anything is made for it.
check_answer check_output(output_directories& kept, stream input, const char* argument,
                          const char* output_name, const located_output& located)
{
    const held_directory& held = kept.held;
    check_answer answer{{}, {located.name, {}}};
    file_pair pair{input.handle, nullptr, -1, nullptr, argument, output_name, nullptr};
    if (located.kind != output_kind::regular) {
        if (sameness same = same_file(pair, &answer.spelling, kept.scratch);
            same != sameness::different)
            return refusal(same);
    }
    if (located.kind == output_kind::missing) return answer;
    if (located.kind == output_kind::directory) return refusal(EISDIR);
    struct stat holder {};
    if (located.directory != -1) {
        if (error_number error = status_of_place(held, located, &holder)) return refusal(error);
    }
    if (located.kind == output_kind::other) {
        bool placed = located.directory != -1 && S_ISFIFO(located.status.st_mode);
        error_number error = placed ? may_write_shared(holder, located.status, kept.run.user) : 0;
        return error == 0 ? answer : refusal(error);
    }
    struct stat open_file;
    if (fstat(input.handle, &open_file) == -1) return refusal(output_refusal::cannot_tell);
    bool in_held = located.directory == held.descriptor;
    output_entry entry{located.directory, located.name, located.followed_link,
                       in_held ? &kept.held.names : nullptr};
    pair.input_status = &open_file;
    pair.output_status = &located.status;
    pair.entry = &entry;
    if (sameness same = same_file(pair, &answer.spelling, kept.scratch);
        same != sameness::different)
        return refusal(same);
    // A read-only output stays read-only: it is not replaced behind its owner's back.
    if (faccessat(located.directory, located.name, W_OK, AT_EACCESS) == -1) return refusal(errno);
    if (error_number error = may_replace_in(holder, located.status, kept.run.user))
        return refusal(error);
    if (error_number error = may_write_shared(holder, located.status, kept.run.user))
        return refusal(error);
    return answer;
}

// A FIFO or a device is written as it is: it holds no input to lose. It is opened without
// blocking, so that a FIFO with nobody reading it fails with "No such device or address" instead
// of holding the run forever, and must be the file located; writes then block as usual.
error_number open_directly(const held_directory& held, const char* last,
                           const located_output& located, output* prepared)
{
    int flags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (located.followed_link ? 0 : O_NOFOLLOW);
    descriptor_guard opened(openat(held.descriptor, last, flags));
    if (opened.get() == -1) return errno;
    struct stat status;
    if (fstat(opened.get(), &status) == -1) return errno;
    if (!is_same_file(status, located.status)) return EAGAIN;
    int kept = fcntl(opened.get(), F_GETFL);
    if (kept == -1 || fcntl(opened.get(), F_SETFL, kept & ~O_NONBLOCK) == -1) return errno;
    prepared->s = {opened.release()};
    return 0;
}

// A temporary name from the system's random source, drawn for many names at a time.
error_number draw_temporary_name(random_pool& pool, char* name)
{
    constexpr std::size_t used = quorvel::temporary_random_bytes;
    if (pool.left < used) {
        ssize_t got = -1;
        do {
            got = getrandom(pool.bytes, sizeof pool.bytes, 0);
        } while (got == -1 && errno == EINTR);
        if (got != static_cast<ssize_t>(sizeof pool.bytes)) return got == -1 ? errno : EIO;
        pool.left = sizeof pool.bytes;
    }
    pool.left -= used;
    std::span<const unsigned char, used> random(pool.bytes + pool.left, used);
    quorvel::make_temporary_name(random, std::span<char, quorvel::temporary_name_size>(name, quorvel::temporary_name_size));
    return 0;
}

// Makes an entry under a random temporary name (`make`, given the name, returns -1 with errno
// on failure): a name that is taken costs one more attempt, up to temporary_name_attempts.
template <typename Make>
error_number make_temporary_entry(output_state* state, Make make)
{
    for (int attempt = 0; attempt < quorvel::temporary_name_attempts; ++attempt) {
        if (error_number error =
                draw_temporary_name(state->directories->random, state->temporary_name))
            return error;
        if (make(state->temporary_name) != -1) {
            state->temporary_made = true;
            return 0;
        }
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

// Marks the new file as a live run's: a lock that the system drops when this process ends,
// however it ends, so that a later run removes a new file left under its temporary name only
// once nobody holds it (remove_leftovers).
error_number lock_new_file(int descriptor)
{
    while (flock(descriptor, LOCK_EX) == -1) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

// Creates the new file under a random name: born with the old output's owner bits at most
// (widened to its bits only once written), or for a new output the usual 0666 less the mask.
// Locked at once; where a later run removed it before that (it saw no lock), another is made.
error_number create_named(output_state* state, int* descriptor)
{
    mode_t mode = state->has_old ? (state->old.st_mode & 0600) : 0666;
    for (int attempt = 0; attempt < quorvel::temporary_name_attempts; ++attempt) {
        error_number error = make_temporary_entry(state, [&](const char* name) {
            *descriptor =
                openat(state->directory, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
            return *descriptor;
        });
        if (error == 0) error = lock_new_file(*descriptor);
        struct stat status;
        if (error == 0 && fstat(*descriptor, &status) == -1) error = errno;
        if (error == 0 && status.st_nlink > 0) return 0;
        if (*descriptor != -1) close(*descriptor);
        *descriptor = -1;
        // A file that was made but could not be locked is this run's to remove; one that
        // another run removed (no links left) is not, as its name may be taken again.
        if (error != 0 && state->temporary_made)
            unlinkat(state->directory, state->temporary_name, 0);
        state->temporary_made = false;
        if (error != 0) return error;
    }
    return EEXIST;
}

// Creates the new file without a name, which nobody else can open: born with the old output's
// bits, or for a new output 0666, less the mask. False where the file system makes no such
// file; the held directory remembers that.
bool create_unnamed(output_directories& kept, output_state* state, int* descriptor,
                    error_number* error)
{
#ifdef O_TMPFILE
    held_directory& held = kept.held;
    run_facts& run = kept.run;
    bool in_held = state->directory == held.descriptor;
    if (run.links_unnamed == answer::no || (in_held && !held.makes_unnamed_files)) return false;
    mode_t mode = state->has_old ? (state->old.st_mode & 0777) : 0666;
    *descriptor = openat(state->directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (*descriptor != -1 && run.links_unnamed == answer::unknown) {
        // Without /proc only the descriptor can link it: "." taken answers EEXIST where the
        // system lets this process do that, and nothing is linked.
        bool links = linkat(*descriptor, "", state->directory, ".", AT_EMPTY_PATH) == -1 && errno == EEXIST;
        run.links_unnamed = links ? answer::yes : answer::no;
        if (!links) {
            close(*descriptor);
            return false;
        }
    }
    if (*descriptor != -1) {
        state->unnamed = true;
        *error = lock_new_file(*descriptor);
        return true;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        *error = errno;
        return true;
    }
    if (in_held) held.makes_unnamed_files = false;
#else
    (void)kept, (void)state, (void)descriptor, (void)error;
#endif
    return false;
}

// Makes the new file that takes the place of the located output, under `spelling`.
output_preparation create_new_file(output_directories& kept, located_output& located,
                                   std::string_view spelling, const char* input_name,
                                   output* prepared)
{
    output_state* state = new (std::nothrow) output_state;
    if (state == nullptr) return refused(ENOMEM);
    if (spelling.size() >= sizeof state->replaced_name) {
        delete state;
        return refused(ENAMETOOLONG);
    }
    std::memcpy(state->replaced_name, spelling.data(), spelling.size());
    state->directories = &kept;
    state->directory = located.directory;
    state->input_name = input_name;
    state->has_old = located.kind == output_kind::regular;
    if (state->has_old) state->old = located.status;
    int descriptor = -1;
    error_number error = 0;
    if (!create_unnamed(kept, state, &descriptor, &error)) error = create_named(state, &descriptor);
    if (error != 0) {
        if (descriptor != -1) close(descriptor);
        if (state->temporary_made) unlinkat(state->directory, state->temporary_name, 0);
        delete state;
        return refused(error);
    }
    // A new file gets this user and, where the held directory's group is the user's, that group
    // in every way the system gives groups: then the old output's owner needs no setting.
    const run_facts& run = kept.run;
    state->owner_needed = !state->has_old || state->old.st_uid != run.user ||
                          state->old.st_gid != run.group || kept.held.status.st_gid != run.group ||
                          state->directory != kept.held.descriptor;
    state->owned_directory = located.owned.release();
    *prepared = {{descriptor}, state};
    return {};
}

}  // namespace

output_preparation prepare_output(output_directories* directories, stream input, const char* input_name,
                                  const char* output_name, output* prepared)
{
    if (directories == nullptr) return refused(ENOMEM);
    output_directories& kept = *directories;
    const char* last = nullptr;
    if (error_number error = hold_directory(kept, output_name, &last)) return refused(error);
    located_output located;
    if (error_number error = locate(kept.held, kept.scratch, last, &located)) return refused(error);
    check_answer checked = check_output(kept, input, input_name, output_name, located);
    if (checked.verdict.refusal != output_refusal::none) return checked.verdict;
    if (located.kind == output_kind::other) {
        error_number error = open_directly(kept.held, last, located, prepared);
        return error == 0 ? output_preparation{} : refused(error);
    }
    return create_new_file(kept, located, quorvel::chosen_spelling(checked.spelling), input_name,
                           prepared);
}

namespace {

// The access control list that the system keeps in an extended attribute.
constexpr const char* access_acl = "system.posix_acl_access";

// Reads the old output's access control list into `acl`: its size, 0 where it has none or the
// file system keeps none, -1 where it cannot be read. Through /proc, which needs no right to the
// file; without /proc from the file opened for reading.
ssize_t read_old_acl(const output_state& state, std::span<char> acl)
{
    // In the held directory opened as ".", the current one (which a run never leaves), the name
    // alone reaches the entry, at less cost than through /proc.
    const held_directory& held = state.directories->held;
    char path[64 + NAME_MAX];
    if (state.directory == held.descriptor && held.part[0] == '\0') {
        std::snprintf(path, sizeof path, "%s", state.replaced_name);
    } else {
        std::snprintf(path, sizeof path, "/proc/self/fd/%d/%s", state.directory, state.replaced_name);
    }
    ssize_t size = lgetxattr(path, access_acl, acl.data(), acl.size());
    if (size == -1 && errno == ENOENT && faccessat(AT_FDCWD, "/proc/self/fd", X_OK, 0) == -1) {
        descriptor_guard old(openat(state.directory, state.replaced_name,
                                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat status;
        if (old.get() == -1 || fstat(old.get(), &status) == -1 || !is_same_file(status, state.old))
            return -1;
        size = fgetxattr(old.get(), access_acl, acl.data(), acl.size());
    }
    if (size >= 0) return size;
    return errno == ENODATA || errno == EOPNOTSUPP ? 0 : -1;
}

// Whether the directory has a default access control list, which a new file inherits: asked
// through /proc; without it taken as yes.
bool has_default_acl(int directory)
{
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", directory);
    ssize_t size = getxattr(path, "system.posix_acl_default", nullptr, 0);
    return size > 0 || (size == -1 && errno != ENODATA && errno != EOPNOTSUPP);
}

// Whether the new file may have inherited an access control list: asked once for the held
// directory.
bool may_have_inherited_acl(const output_state& state)
{
    output_queue& queue = state.directories->queue;
    if (state.directory != state.directories->held.descriptor) return has_default_acl(state.directory);
    if (queue.default_acl == answer::unknown) {
        queue.default_acl = has_default_acl(state.directory) ? answer::yes : answer::no;
    }
    return queue.default_acl == answer::yes;
}

// Gives the new file the old output's protection. The owner goes first, as a change of owner may
// clear permission bits. Only a privileged user may give a file away; a member of the old
// output's group may still give it that group, so a shared group-writable output stays in its
// group. Then the old output's access control list, byte for byte (it sets the permission bits
// too), or, where it had none, none (a directory's default list gives the new file one) and its
// permission bits, set where the new file's real ones differ. Where the list cannot be read or
// set, the group and others get nothing: never more than the old output gave them. A file
// system without Unix owners or modes (exFAT, FAT) refuses all of it, which costs nothing: its
// files have none to keep. No refusal fails the conversion.
void keep_protection(int descriptor, const output_state& state, const struct stat& status)
{
    if (state.owner_needed && fchown(descriptor, state.old.st_uid, state.old.st_gid) == -1) {
        // The group alone, where the owner cannot be given; a refusal fails nothing. (Compared,
        // as g++ keeps warning of an unused result that is only cast to void.)
        static_cast<void>(fchown(descriptor, static_cast<uid_t>(-1), state.old.st_gid) == 0);
    }
    char* acl = state.directories->queue.acl;
    ssize_t size = read_old_acl(state, state.directories->queue.acl);
    if (size > 0 && fsetxattr(descriptor, access_acl, acl, static_cast<std::size_t>(size), 0) == 0)
        return;
    mode_t wanted = state.old.st_mode & (size == 0 ? 0777 : 0700);
    if (size == 0 && may_have_inherited_acl(state) && fremovexattr(descriptor, access_acl) == 0) {
        fchmod(descriptor, wanted);
        return;
    }
    if (state.owner_needed || (status.st_mode & 0777) != wanted) fchmod(descriptor, wanted);
}

// Links the unnamed file in as `name`: by its descriptor where the system allows that (Linux
// 6.10 on for a file this process opened, earlier only with CAP_DAC_READ_SEARCH), else through
// /proc/self/fd.
int link_by_descriptor(int descriptor, int directory, const char* name)
{
    if (linkat(descriptor, "", directory, name, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM) return -1;
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
    return linkat(AT_FDCWD, link, directory, name, AT_SYMLINK_FOLLOW);
}

// Puts one waiting new file in its output's place, its data already on disk: an unnamed file
// is linked in under a random name, then renamed over the output. Until the rename the file is
// locked (a kill between the two leaves it under its temporary name, for a later run to remove).
error_number put_in_place(output_state* state, int descriptor)
{
    if (state->unnamed) {
        error_number error = make_temporary_entry(state, [&](const char* name) {
            return link_by_descriptor(descriptor, state->directory, name);
        });
        if (error != 0) return error;
    }
    if (renameat(state->directory, state->temporary_name, state->directory, state->replaced_name) ==
        -1)
        return errno;
    state->temporary_made = false;
    return 0;
}

// Releases one finished output's state: its descriptor, a new file left under its temporary name
// (one that did not take its place), a directory it owns.
void release(output_state* state, int descriptor)
{
    if (state->temporary_made) unlinkat(state->directory, state->temporary_name, 0);
    if (descriptor != -1) close(descriptor);
    if (state->owned_directory != -1) close(state->owned_directory);
    delete state;
}

void record_failure(output_queue& queue, const char* input_name, error_number error)
{
    if (queue.failure_count < std::size(queue.failures)) queue.failures[queue.failure_count++] = {input_name, error};
}

// Writes the data of every waiting new file to disk: one syncfs for each file system they are
// on (on ext4 and XFS one journal commit for them all, instead of one for each file), and where
// a file had to get a name from the start (a FUSE file system, whose syncfs reaches only the
// kernel's cache), an fsync of that file. Each file's error, 0 where its data is on disk.
void sync_waiting(output_queue& queue)
{
    // The file systems synced so far: few in any run (one where a run stays in one).
    dev_t synced[8];
    std::size_t synced_count = 0;
    for (std::size_t i = 0; i < queue.count; ++i) {
        const output_state& state = *queue.waiting[i];
        error_number& error = queue.errors[i];
        error = 0;
        if (std::find(synced, synced + synced_count, state.device) == synced + synced_count) {
            error = syncfs(queue.descriptors[i]) == -1 ? errno : 0;
            if (error == 0 && synced_count < std::size(synced)) synced[synced_count++] = state.device;
        }
        if (error == 0 && !state.unnamed && fsync(queue.descriptors[i]) == -1) error = errno;
    }
}

}  // namespace

bool commit_outputs(output_directories* directories)
{
    if (directories == nullptr || directories->queue.count == 0) return false;
    output_queue& queue = directories->queue;
    sync_waiting(queue);
    for (std::size_t i = 0; i < queue.count; ++i) {
        output_state* state = queue.waiting[i];
        error_number error = queue.errors[i] != 0 ? queue.errors[i] : put_in_place(state, queue.descriptors[i]);
        if (error != 0) record_failure(queue, state->input_name, error);
        release(state, queue.descriptors[i]);
    }
    queue.count = 0;
    return true;
}

bool take_output_failure(output_directories* directories, output_failure* failure)
{
    if (directories == nullptr) return false;
    output_queue& queue = directories->queue;
    if (queue.failures_taken == queue.failure_count) {
        queue.failures_taken = queue.failure_count = 0;
        return false;
    }
    *failure = queue.failures[queue.failures_taken++];
    return true;
}

bool is_waiting_output(const output_directories* directories, stream input)
{
    if (directories == nullptr || directories->queue.count == 0) return false;
    struct stat status;
    if (fstat(input.handle, &status) == -1) return false;
    const output_queue& queue = directories->queue;
    for (std::size_t i = 0; i < queue.count; ++i) {
        if (queue.waiting[i]->has_old && is_same_file(queue.waiting[i]->old, status)) return true;
    }
    return false;
}

error_number finish_output(output* prepared, bool converted)
{
    output_state* state = prepared->state;
    if (state == nullptr) return close_stream(prepared->s);
    prepared->state = nullptr;
    int descriptor = prepared->s.handle;
    error_number error = 0;
    if (converted && !state->unnamed) {
        // What the file system finds only at a close (a FUSE file system's flush, NFS) comes
        // from closing a second descriptor, so that the first keeps the new file's lock. (The
        // local file systems that make unnamed files find nothing there.)
        int kept = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
        error = kept == -1 ? errno : close_stream(prepared->s);
        if (kept != -1) descriptor = kept;
    }
    struct stat status;
    if (converted && error == 0 && fstat(descriptor, &status) == -1) error = errno;
    if (!converted || error != 0) {
        release(state, descriptor);
        return error;
    }
    state->device = status.st_dev;
    if (state->has_old) keep_protection(descriptor, *state, status);
    // The descriptor stays open, and the new file locked, until it has taken its place.
    output_queue& queue = state->directories->queue;
    queue.waiting[queue.count] = state;
    queue.descriptors[queue.count] = descriptor;
    ++queue.count;
    if (queue.count == queue.capacity) commit_outputs(state->directories);
    return 0;
}

}  // namespace host
