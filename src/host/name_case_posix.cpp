// Letter case on Linux: whether an output is the input under another spelling, on a file system
// that may ignore case (exFAT, FAT, ext4's casefold directories, a Windows share), told from what
// the volume does: its directory entries, a lookup of the output's name with its ASCII letters
// in the other case, and the paths /proc shows. Which letters a volume folds beyond ASCII is its
// own (exFAT's up-case table, written by mkfs.exfat, folds fewer than Unicode), so no other
// letter is ever changed to ask it; the rule that compares two names is core's (core/name_case).
#include "host/same_file_posix.h"

#include "core/name_case.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace host {
namespace {

constexpr int directory_use = O_PATH | O_DIRECTORY | O_CLOEXEC;
constexpr int directory_listing = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// The path of the file open as `descriptor`, as /proc shows it: true for an absolute path, false
// where there is none (a pipe, a deleted file) or /proc cannot say.
bool path_of(int descriptor, char* path, std::size_t capacity)
{
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
    ssize_t length = readlink(link, path, capacity - 1);
    if (length <= 0 || static_cast<std::size_t>(length) >= capacity - 1) return false;
    path[length] = '\0';
    return path[0] == '/';
}

// Feeds the entries of `directory` to the choice; false when they cannot all be read.
bool read_entries(int directory, quorvel::spelling_choice& choice)
{
    int listing = openat(directory, ".", directory_listing);
    if (listing == -1) return false;
    DIR* entries = fdopendir(listing);
    if (entries == nullptr) {
        close(listing);
        return false;
    }
    errno = 0;
    while (const dirent* entry = readdir(entries)) quorvel::choose_spelling(choice, entry->d_name);
    bool complete = errno == 0;
    closedir(entries);
    return complete;
}

// Whether the absolute paths `a` and `b`, equal but for letter case, lead to one file: component
// by component, each pair spelt differently is one entry unless the directory holding them has
// an entry for each spelling. `a` is cut for a moment at each such component to open its
// directory.
sameness is_one_path_in_two_spellings(char* a, const char* b)
{
    std::size_t a_at = 0;
    std::size_t b_at = 0;
    while (a[a_at] == '/' && b[b_at] == '/') {
        std::size_t a_length = std::strcspn(a + a_at + 1, "/");
        std::size_t b_length = std::strcspn(b + b_at + 1, "/");
        std::string_view a_name(a + a_at + 1, a_length);
        std::string_view b_name(b + b_at + 1, b_length);
        if (a_name != b_name) {
            std::size_t end = a_at == 0 ? 1 : a_at;
            char kept = a[end];
            a[end] = '\0';
            int parent = open(a, directory_use);
            a[end] = kept;
            if (parent == -1) return sameness::unknown;
            quorvel::spelling_choice choice{a_name, b_name};
            bool listed = read_entries(parent, choice);
            close(parent);
            if (!listed) return sameness::unknown;
            if (quorvel::both_spellings_present(choice)) return sameness::different;
        }
        a_at += 1 + a_length;
        b_at += 1 + b_length;
    }
    return a[a_at] == '\0' && b[b_at] == '\0' ? sameness::same : sameness::different;
}

// Whether the paths in `scratch` (the input's, the output's) lead to one file: equal, or equal
// but for letter case and one file by the entries along them.
sameness compare_paths(path_scratch& scratch)
{
    if (std::strcmp(scratch.input, scratch.output) == 0) return sameness::same;
    if (!quorvel::same_name_ignoring_case(scratch.input, scratch.output))
        return sameness::different;
    return is_one_path_in_two_spellings(scratch.input, scratch.output);
}

// The output's path, from the path of the directory that holds its entry and the entry's name.
bool path_of_entry(const output_entry& entry, path_scratch& scratch)
{
    char* output = scratch.output;
    if (!path_of(entry.directory, output, sizeof scratch.output)) return false;
    std::size_t length = std::strlen(output);
    if (length + 2 + std::strlen(entry.name) > sizeof scratch.output) return false;
    std::snprintf(output + length, sizeof scratch.output - length, "%s%s", length == 1 ? "" : "/",
                  entry.name);
    return true;
}

// Whether the directory tells letter case apart, asked of the volume itself: the output's name
// looked up with its ASCII letters in the other case (every output name ends in ".wrd"), which
// every file system that ignores case folds. A find leaves it to the entries; "told apart" holds
// for this name alone: the name is not there in the other case now, which says nothing of the
// next name (a lookup that raced a rename, a volume that folds per directory).
letter_case probe_letter_case(int directory, const char* name)
{
    char other[NAME_MAX + 1];
    std::size_t length = std::strlen(name);
    if (length >= sizeof other) return letter_case::unknown;
    bool changed = false;
    for (std::size_t i = 0; i <= length; ++i) {
        char c = name[i];
        bool lower = c >= 'a' && c <= 'z';
        bool upper = c >= 'A' && c <= 'Z';
        other[i] = lower   ? static_cast<char>(c - 'a' + 'A')
                   : upper ? static_cast<char>(c - 'A' + 'a')
                           : c;
        changed = changed || lower || upper;
    }
    if (!changed) return letter_case::unknown;
    struct stat status;
    if (fstatat(directory, other, &status, AT_SYMLINK_NOFOLLOW) == 0) return letter_case::unknown;
    return errno == ENOENT ? letter_case::told_apart : letter_case::unknown;
}

// The input's name in the output's directory, where its entry there is the input itself and no
// link: the output's directory part is the input's, so there the two are names in one directory.
const char* input_entry_in(int directory, const struct stat& input, const char* argument)
{
    const char* slash = std::strrchr(argument, '/');
    const char* last = slash == nullptr ? argument : slash + 1;
    struct stat entry;
    if (fstatat(directory, last, &entry, AT_SYMLINK_NOFOLLOW) == -1 || S_ISLNK(entry.st_mode))
        return nullptr;
    return is_same_file(entry, input) ? last : nullptr;
}

// File mode: from the output's directory, and where a link was followed from the paths /proc
// shows (some file systems that ignore case give each spelling an identity of its own,
// directories included).
sameness entry_spelt_otherwise(const file_pair& pair, quorvel::spelling_choice* choice,
                               path_scratch& scratch)
{
    const output_entry& entry = *pair.entry;
    letter_case names = entry.held != nullptr ? *entry.held : letter_case::unknown;
    if (names == letter_case::unknown) names = probe_letter_case(entry.directory, entry.name);
    if (names == letter_case::told_apart) return sameness::different;
    const char* input_entry =
        entry.held != nullptr && !entry.followed_link
            ? input_entry_in(entry.directory, *pair.input_status, pair.argument)
            : nullptr;
    if (input_entry != nullptr) choice->input = input_entry;
    if (!read_entries(entry.directory, *choice)) return sameness::unknown;
    // Two entries that differ in letter case alone: this directory tells case apart.
    if (choice->output_entry && choice->spelt_otherwise > 0 && entry.held != nullptr)
        *entry.held = letter_case::told_apart;
    if (input_entry == nullptr) {
        if (!path_of_entry(entry, scratch) ||
            !path_of(pair.input, scratch.input, sizeof scratch.input))
            return sameness::unknown;
        return compare_paths(scratch);
    }
    if (!quorvel::same_name_ignoring_case(input_entry, entry.name)) return sameness::different;
    return quorvel::both_spellings_present(*choice) ? sameness::different : sameness::same;
}

// Standard-stream mode: from the paths /proc shows of both descriptors. Where it shows none
// (no /proc, a deleted file), two files of one file system whose size or times differ are two
// files; the rest cannot be told.
sameness streams_spelt_otherwise(const file_pair& pair, path_scratch& scratch)
{
    if (path_of(pair.input, scratch.input, sizeof scratch.input) &&
        path_of(pair.output, scratch.output, sizeof scratch.output))
        return compare_paths(scratch);
    return same_size_and_times(*pair.input_status, *pair.output_status) ? sameness::unknown
                                                                        : sameness::different;
}

}  // namespace

sameness spelt_otherwise(const file_pair& pair, quorvel::spelling_choice* choice,
                         path_scratch& scratch)
{
    if (pair.entry != nullptr) return entry_spelt_otherwise(pair, choice, scratch);
    return streams_spelt_otherwise(pair, scratch);
}

}  // namespace host
