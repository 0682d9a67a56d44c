// The one answer on Linux to "is this output the input?": see same_file_posix.h.
#include "host/same_file_posix.h"

#include <cstring>

namespace host {

bool is_same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

namespace {

bool same_time(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

bool same_size_and_times(const struct stat& a, const struct stat& b)
{
    return a.st_size == b.st_size && same_time(a.st_mtim, b.st_mtim) &&
           same_time(a.st_ctim, b.st_ctim);
}

namespace {

// One file that the system shows under two device numbers, as a stacked file system (overlayfs)
// shows a file of its lower layer: its inode number may differ too (xino puts the layer's number
// in the high bits), but size, modification time and change time still agree. Two different
// files agree in all three only by accident: the change time is set by the system at every
// change, to the nanosecond where the file system keeps it (docs/reliability.md).
bool looks_alike(const struct stat& a, const struct stat& b)
{
    return a.st_dev != b.st_dev && same_size_and_times(a, b);
}

bool same_by_name(const file_pair& pair)
{
    return pair.argument != nullptr && pair.output_name != nullptr &&
           std::strcmp(pair.argument, pair.output_name) == 0;
}

}  // namespace

sameness same_file(const file_pair& pair, quorvel::spelling_choice* choice, path_scratch& scratch)
{
    if (same_by_name(pair)) return sameness::same;
    if (pair.output_status == nullptr) return sameness::different;
    const struct stat& input = *pair.input_status;
    const struct stat& output = *pair.output_status;
    if (is_same_file(input, output)) return sameness::same;
    if (looks_alike(input, output)) return sameness::unknown;
    // Standard streams need no spelling of an entry: two file systems hold two files.
    if (pair.entry == nullptr && input.st_dev != output.st_dev) return sameness::different;
    return spelt_otherwise(pair, choice, scratch);
}

}  // namespace host
