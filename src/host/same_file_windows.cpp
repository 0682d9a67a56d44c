// The one answer on Windows to "is this output the input?": see same_file_windows.h.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX

#include "host/same_file_windows.h"

#include <cstring>

namespace host {
namespace {

// What tells a file on disk apart: where it is and its number there, its size and its times.
struct identity {
    unsigned long long volume = 0;
    unsigned char number[16] = {};
    bool times_known = false;
    long long size = 0;
    long long written = 0;
    long long changed = 0;
    long long created = 0;
};

// The identity of an open file; false where it has none to give (not a file on disk).
bool identity_of(HANDLE file, bool older_index, identity* found)
{
    if (older_index) {
        BY_HANDLE_FILE_INFORMATION info;
        if (GetFileInformationByHandle(file, &info) == 0) return false;
        found->volume = info.dwVolumeSerialNumber;
        std::memcpy(found->number, &info.nFileIndexLow, sizeof info.nFileIndexLow);
        std::memcpy(found->number + 4, &info.nFileIndexHigh, sizeof info.nFileIndexHigh);
    } else {
        FILE_ID_INFO id;
        if (GetFileInformationByHandleEx(file, FileIdInfo, &id, sizeof id) == 0) return false;
        found->volume = id.VolumeSerialNumber;
        std::memcpy(found->number, &id.FileId, sizeof found->number);
    }
    FILE_BASIC_INFO basic;
    FILE_STANDARD_INFO standard;
    found->times_known =
        GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) != 0 &&
        GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard) != 0;
    if (found->times_known) {
        found->size = standard.EndOfFile.QuadPart;
        found->written = basic.LastWriteTime.QuadPart;
        found->changed = basic.ChangeTime.QuadPart;
        found->created = basic.CreationTime.QuadPart;
    }
    return true;
}

// The identities of both files, of one kind: FileIdInfo for both, else the older index for both.
bool identities_of(HANDLE a, HANDLE b, identity* first, identity* second)
{
    if (identity_of(a, false, first) && identity_of(b, false, second)) return true;
    return identity_of(a, true, first) && identity_of(b, true, second);
}

sameness compare_identities(HANDLE input, HANDLE output)
{
    identity a, b;
    if (!identities_of(input, output, &a, &b)) return sameness::unknown;
    if (a.volume == b.volume && std::memcmp(a.number, b.number, sizeof a.number) == 0)
        return sameness::same;
    if (a.volume == b.volume) return sameness::different;
    // Two volumes: one file shown twice agrees in all that follows; where the times cannot be
    // read, that cannot be told.
    if (!a.times_known || !b.times_known) return sameness::unknown;
    bool alike = a.size == b.size && a.written == b.written && a.changed == b.changed &&
                 a.created == b.created;
    return alike ? sameness::unknown : sameness::different;
}

}  // namespace

sameness same_file(HANDLE input, HANDLE output, const output_names* names,
                   quorvel::spelling_choice* choice)
{
    if (names != nullptr && std::strcmp(names->argument, names->output_name) == 0)
        return sameness::same;
    if (output == INVALID_HANDLE_VALUE) return sameness::different;
    sameness same = compare_identities(input, output);
    if (same != sameness::different || names == nullptr) return same;
    return spelt_otherwise(*names, choice);
}

}  // namespace host
