// The one answer on Linux and other POSIX systems to "is this output the input?", which file mode
// (output_posix.cpp) and standard-stream mode (host_posix.cpp) both ask, and the letter-case
// mechanics it rests on (name_case_posix.cpp).
#pragma once

#include "host/host.h"

#include "core/name_case.h"

#include <climits>
#include <sys/stat.h>

namespace host {

// One file, whatever name or descriptor led to it.
bool is_same_file(const struct stat& a, const struct stat& b);

// Size, modification time and change time all equal, to the nanosecond: what one file shows
// under two identities, and two files only by accident.
bool same_size_and_times(const struct stat& a, const struct stat& b);

// Room for the paths that /proc shows of two open files, where they are compared, and for a
// link's target where an output's links are followed: a run's, reused from file to file.
struct path_scratch {
    char target[PATH_MAX] = {};
    char input[PATH_MAX] = {};
    char output[PATH_MAX] = {};
};

// Whether a directory tells letter case apart, as far as it is known.
enum class letter_case { unknown, ignored, told_apart };

// Where file mode found the output's entry: the directory that holds it (open), the entry's name
// there, and whether a link led there. `held` is the directory held for the run's outputs when
// the entry is in it: what it learnt of letter case is kept there, for the next output.
struct output_entry {
    int directory = -1;
    const char* name = nullptr;
    bool followed_link = false;
    letter_case* held = nullptr;
};

// What is known of an input and an output that may be one file. Standard-stream mode knows two
// open descriptors; file mode knows the input open, its argument, the output's name and entry.
// `output_status` is null where the output is missing.
struct file_pair {
    int input = -1;
    const struct stat* input_status = nullptr;
    int output = -1;
    const struct stat* output_status = nullptr;
    const char* argument = nullptr;
    const char* output_name = nullptr;
    const output_entry* entry = nullptr;
};

// The one decision: the same file, a different one, or "unknown" for whatever it cannot settle,
// never "different". In this order: the output's name is the input's argument; one identity
// (device and inode number); a look-alike (another device number, and size, modification and
// change time all equal, whatever the inode numbers: one file shown by a stacked file system
// under two identities, overlayfs with xino renumbering its inodes); then, on one file system,
// the input under another spelling, from what the directories hold (spelt_otherwise). In file
// mode `choice` learns how the directory spells the output's entry on the way.
sameness same_file(const file_pair& pair, quorvel::spelling_choice* choice, path_scratch& scratch);

// Letter case (name_case_posix.cpp): whether the output is the input under another spelling, on
// a file system that may ignore letter case. In file mode from the entries of the output's
// directory (and the paths /proc shows where a link was followed), feeding `choice`; in
// standard-stream mode from the paths /proc shows of both descriptors.
sameness spelt_otherwise(const file_pair& pair, quorvel::spelling_choice* choice,
                         path_scratch& scratch);

}  // namespace host
