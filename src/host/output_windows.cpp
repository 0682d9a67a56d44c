// Output preparation on Windows: the output located once, refused by one list of checks, then
// opened as it is or made as a new file that takes its place at the end.
//
// Locate. The output's name becomes UTF-16 and a full path once (GetFullPathNameW: wine's
// ReplaceFileW fails on relative names with error 267), and is opened once, with the right to
// write where the file allows it and the right to read its attributes in any case, so that a
// read-only output that is the input is still recognised as the input: from that one handle come
// its kind (a device, a directory, a file on disk) and its identity.
//
// Refuse. One list of checks (check_output): a directory; the input by identity; one file under
// two identities; the input under another spelling (NAME.WRD for NAME.wrd), from one listing of
// the directory, which also gives the spelling of the old output's entry; an output that cannot
// be written.
//
// Open. A device (NUL, a console, a pipe) is written through the handle of that one open. A file
// on disk, or a missing one, gets a new file beside it under a random name, which at the end
// replaces the old output with ReplaceFileW, so that the old output's security descriptor,
// attributes and creation time stay with the name, or where there is no old output takes its
// name with MoveFileExW (write-through). The new file is hidden while it is written, private
// where it replaces an old output, and its data flushed before it takes the output's place. A
// name that is a link to a file is followed to that file (GetFinalPathNameByHandleW), which is
// replaced, so the link stays, as on Linux. Before then nothing is made under the output's name
// but, for a missing output, a probe that asks whether the name can be made and is deleted when
// closed; a link that leads nowhere gets its file made through the link at the end, empty, and
// at once replaced by the new file (or removed again after a failure).
//
// Wine shows what ReplaceFileW keeps of an old output only in part (its Unix modes come from
// the new file: an old output becomes 0600 there); on real Windows the security descriptor stays.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#define _CRT_RAND_S

#include "host/host.h"
#include "host/protection_windows.h"
#include "host/same_file_windows.h"
#include "host/streams_windows.h"
#include "host/utf16_windows.h"

#include "core/name_case.h"
#include "core/output_name.h"

#include <cerrno>
#include <cstdlib>  // rand_s, with _CRT_RAND_S
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <io.h>
#include <new>
#include <string_view>
#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>

namespace host {

// Windows learns nothing of a directory that the next file could use.
struct output_directories {};

output_directories* start_outputs() { return new (std::nothrow) output_directories; }

void end_outputs(output_directories* directories) { delete directories; }

namespace {

// Room for a full path as UTF-16 and its NUL: a name of 260 characters in a deep directory.
constexpr std::size_t path_capacity = 2048;

}  // namespace

// An output written into a new file beside the old one: the output's full path (the file a
// link leads to, where the output's name is a link; its last component spelt as the directory's
// entry spells it), the new file's and the backup's; and room for the name as asked, as UTF-16,
// for the pattern that lists the output's spellings, and for a link's file.
struct output_state {
    bool has_old = false;
    bool through_link = false;  // the output's name is a link that leads nowhere yet
    wchar_t output[path_capacity] = {};
    wchar_t temporary[path_capacity] = {};
    wchar_t backup[path_capacity] = {};
    wchar_t asked[path_capacity] = {};
    wchar_t pattern[path_capacity] = {};
    wchar_t resolved[path_capacity] = {};  // a link's file, as the system resolves it
    // The access rules the new file of an existing output is created with.
    PSECURITY_DESCRIPTOR protection = nullptr;
};

void release(output_state* state)
{
    if (state->protection != nullptr) LocalFree(state->protection);
    delete state;
}

namespace {

// The error number for a failed call of the Windows API, for the failures that opening and
// replacing an output can meet: another program holding the output open without sharing it for
// deletion makes the replacement fail.
error_number error_of(DWORD failure)
{
    switch (failure) {
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_UNABLE_TO_REMOVE_REPLACED:
    case ERROR_WRITE_PROTECT: return EACCES;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE: return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    default: return EIO;
    }
}

error_number error_of_last_failure() { return error_of(GetLastError()); }

output_preparation refused(error_number error) { return {output_refusal::error, error}; }

class handle_guard {
public:
    explicit handle_guard(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
    handle_guard(const handle_guard&) = delete;
    handle_guard& operator=(const handle_guard&) = delete;
    ~handle_guard()
    {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    }
    HANDLE get() const { return handle_; }
    void reset(HANDLE handle)
    {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
        handle_ = handle;
    }
    HANDLE release()
    {
        HANDLE handle = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        return handle;
    }

private:
    HANDLE handle_;
};

enum class output_kind { missing, regular, directory, other };

// What the one open of the output's name found.
struct located_output {
    handle_guard file;
    bool writable = false;
    output_kind kind = output_kind::missing;
    std::size_t directory_length = 0;  // of the full path, up to its last component
};

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens the output's full path once: for writing where the file allows it, else for its
// attributes alone (a read-only file); a missing output is no failure.
error_number locate(const wchar_t* path, located_output* located)
{
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;  // which lets a directory be opened, to be told
    HANDLE file = CreateFileW(path, GENERIC_WRITE | FILE_READ_ATTRIBUTES | READ_CONTROL, share_all, nullptr,
                              OPEN_EXISTING, flags, nullptr);
    located->writable = file != INVALID_HANDLE_VALUE;
    DWORD failure = GetLastError();
    if (file == INVALID_HANDLE_VALUE && (failure == ERROR_ACCESS_DENIED || failure == ERROR_SHARING_VIOLATION)) {
        file = CreateFileW(path, FILE_READ_ATTRIBUTES | READ_CONTROL, share_all, nullptr, OPEN_EXISTING, flags, nullptr);
        if (file == INVALID_HANDLE_VALUE) return error_of(failure);
    }
    if (file == INVALID_HANDLE_VALUE) return failure == ERROR_FILE_NOT_FOUND ? 0 : error_of(failure);
    located->file.reset(file);
    if (GetFileType(file) != FILE_TYPE_DISK) {
        located->kind = output_kind::other;
        return located->writable ? 0 : error_of(failure);
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(file, &info) == 0) return error_of_last_failure();
    located->kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? output_kind::directory
                                                                            : output_kind::regular;
    return 0;
}

// Where the last component of a name starts: after its last '\\', '/' or drive colon.
const char* last_component(const char* name)
{
    const char* start = name;
    for (const char* c = name; *c != '\0'; ++c) {
        if (*c == '\\' || *c == '/' || *c == ':') start = c + 1;
    }
    return start;
}

// What check_output answers: whether the output may be prepared, and how its directory spells
// the old output's entry, which the new file takes at the end.
struct check_answer {
    output_preparation verdict;
    quorvel::spelling_choice spelling;
};

check_answer refusal(output_refusal why) { return {{why, 0}, {}}; }
check_answer refusal(error_number error) { return {refused(error), {}}; }

// The one list of checks that an output passes before anything is made for it. `scratch` is
// room for a path.
check_answer check_output(stream input, const char* argument, const char* output_name,
                          const wchar_t* output_path, wchar_t* scratch,
                          const located_output& located)
{
    check_answer answer{{}, {last_component(output_name), last_component(argument)}};
    if (located.kind == output_kind::directory)
        return refusal(EACCES);  // as the runtime reports it
    output_names names{argument, output_name, output_path, scratch};
    HANDLE output =
        located.kind == output_kind::regular ? located.file.get() : INVALID_HANDLE_VALUE;
    sameness same = same_file(handle_of(input.handle), output, &names, &answer.spelling);
    if (same == sameness::same) return refusal(output_refusal::same_file);
    if (same == sameness::unknown) return refusal(output_refusal::cannot_tell);
    // A read-only output stays read-only: it is not replaced behind its owner's back.
    if (located.kind == output_kind::regular && !located.writable) return refusal(EACCES);
    return answer;
}

// The stream of a handle, handed to the runtime, which closes it with the stream.
error_number stream_of_handle(HANDLE handle, stream* opened)
{
    int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (descriptor == -1) {
        CloseHandle(handle);
        return EMFILE;
    }
    *opened = text_stream_for(descriptor);
    return 0;
}

// Writes the new file's full path: the output's directory and a temporary name.
error_number draw_temporary_path(const wchar_t* output, std::size_t directory_length, wchar_t* path)
{
    unsigned char random[quorvel::temporary_random_bytes];
    for (std::size_t i = 0; i < sizeof random; i += sizeof(unsigned int)) {
        unsigned int value = 0;
        if (rand_s(&value) != 0) return EIO;
        std::memcpy(random + i, &value, sizeof value);
    }
    char name[quorvel::temporary_name_size];
    quorvel::make_temporary_name(random, name);
    std::wmemcpy(path, output, directory_length);
    for (std::size_t i = 0; i < sizeof name; ++i) path[directory_length + i] = static_cast<wchar_t>(name[i]);
    return 0;
}

// Creates the new file beside the output, under a name nobody else has, not read-only: hidden,
// and from its first byte private where an old output is replaced (whose rules it gets with the
// replacement), or for a new output with what the directory gives a new file, as it ends.
error_number create_new_file(output_state* state, std::size_t directory_length, output* prepared)
{
    SECURITY_ATTRIBUTES protection{sizeof protection, state->protection, FALSE};
    SECURITY_ATTRIBUTES* attributes = state->protection != nullptr ? &protection : nullptr;
    for (int attempt = 0; attempt < quorvel::temporary_name_attempts; ++attempt) {
        if (error_number error = draw_temporary_path(state->output, directory_length, state->temporary)) return error;
        HANDLE file = CreateFileW(state->temporary, GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  attributes, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
        if (file != INVALID_HANDLE_VALUE) return stream_of_handle(file, &prepared->s);
        DWORD failure = GetLastError();
        if (failure != ERROR_FILE_EXISTS && failure != ERROR_ALREADY_EXISTS) return error_of(failure);
    }
    return EEXIST;
}

// Whether a missing output's name can be made: it is made and gone again at once (deleted when
// closed, which the system does for a killed process too), so that a name the file system
// refuses (too long for it, say) ends the run here instead of failing the replacement after the
// whole conversion. A name that cannot be opened yet exists is a link that leads nowhere: the
// file it names is made only at the end.
error_number probe_new_name(output_state* state)
{
    HANDLE file = CreateFileW(state->output, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_FLAG_DELETE_ON_CLOSE | FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
        return 0;
    }
    DWORD failure = GetLastError();
    state->through_link = failure == ERROR_FILE_EXISTS || failure == ERROR_ALREADY_EXISTS;
    return state->through_link ? 0 : error_of(failure);
}

// The output's full path, with its last component spelt as the directory's entry spells it.
error_number spell_as_entry(wchar_t* output, std::size_t directory_length, std::string_view spelling)
{
    std::string_view asked = spelling;
    char name[quorvel::name_buffer_size];
    if (asked.size() >= sizeof name) return ENAMETOOLONG;
    std::memcpy(name, asked.data(), asked.size());
    name[asked.size()] = '\0';
    return to_utf16_name(name, output + directory_length, path_capacity - directory_length);
}

// Where the output's name is a link to a file: that file, whose full path as the system resolves
// it (GetFinalPathNameByHandleW on the handle that followed the link) then becomes the output's,
// so that the link stays and the file it leads to is replaced, as on Linux. False, with nothing
// changed, where the name is no link: the resolved path names the same entry.
bool follow_link(HANDLE file, output_state* state, std::size_t* directory_length)
{
    wchar_t* resolved = state->resolved;
    DWORD length = GetFinalPathNameByHandleW(file, resolved, path_capacity, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0 || length >= path_capacity) return false;
    const wchar_t* plain = std::wcsncmp(resolved, L"\\\\?\\", 4) == 0 ? resolved + 4 : resolved;
    const wchar_t* separator = std::wcsrchr(resolved, L'\\');
    if (separator == nullptr || _wcsicmp(plain, state->output) == 0) return false;
    std::wmemcpy(state->output, resolved, length + 1);
    *directory_length = static_cast<std::size_t>(separator + 1 - resolved);
    return true;
}

// Access rules that let the new file's owner alone use it (private_protection), for the new file of
// an existing output to be created with: never wider than the old output's, from the first byte.
// ReplaceFileW then gives it the old output's own rules. (Wine, which makes a file's Unix mode
// from the rules it is created with, keeps 0600; the old output's rules as wine shows them would
// come back wider, a 0600 output as 0640, and executable.)
error_number take_private_protection(output_state* state)
{
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(private_protection, SDDL_REVISION_1,
                                                             &state->protection, nullptr) != 0) {
        return 0;
    }
    state->protection = nullptr;
    return error_of_last_failure();
}

// What is wrong with the output's full path, as GetFullPathNameW made it (`length` units, its
// last component at `last`): nothing (0); too long for the room (ENAMETOOLONG); or no file's
// path at all (EINVAL), as for a name that Windows keeps for a device whatever its extension
// (NUL.wrd, CON.wrd, COM1.wrd, ...), which becomes a device's path ("\\.\NUL") and would never
// be a file beside the input: a name files may not hold, as "*.txt" is.
error_number full_path_error(const wchar_t* path, DWORD length, const wchar_t* last)
{
    if (length == 0) return error_of_last_failure();
    if (length >= path_capacity) return ENAMETOOLONG;
    if (last == nullptr || std::wcsncmp(path, L"\\\\.\\", 4) == 0) return EINVAL;
    return 0;
}

}  // namespace

output_preparation prepare_output(output_directories* directories, stream input, const char* input_name,
                                  const char* output_name, output* prepared)
{
    if (directories == nullptr) return refused(ENOMEM);
    output_state* state = new (std::nothrow) output_state;
    if (state == nullptr) return refused(ENOMEM);
    wchar_t* last = nullptr;
    error_number error = to_utf16_name(output_name, state->asked, path_capacity);
    DWORD length = error == 0 ? GetFullPathNameW(state->asked, path_capacity, state->output, &last) : 0;
    if (error == 0) error = full_path_error(state->output, length, last);
    located_output located;
    if (error == 0) {
        located.directory_length = static_cast<std::size_t>(last - state->output);
        error = locate(state->output, &located);
    }
    if (error != 0) {
        release(state);
        return refused(error);
    }
    check_answer answer =
        check_output(input, input_name, output_name, state->output, state->pattern, located);
    output_preparation checked = answer.verdict;
    if (checked.refusal == output_refusal::none && located.kind == output_kind::other) {
        release(state);
        error = stream_of_handle(located.file.release(), &prepared->s);
        return error == 0 ? output_preparation{} : refused(error);
    }
    if (checked.refusal == output_refusal::none) {
        state->has_old = located.kind == output_kind::regular;
        if (state->has_old) error = take_private_protection(state);
        if (error == 0 && state->has_old && !follow_link(located.file.get(), state, &located.directory_length)) {
            error = spell_as_entry(state->output, located.directory_length, quorvel::chosen_spelling(answer.spelling));
        }
        if (error == 0 && !state->has_old) error = probe_new_name(state);
        if (error == 0 && state->has_old) error = draw_temporary_path(state->output, located.directory_length, state->backup);
        if (error == 0) error = create_new_file(state, located.directory_length, prepared);
        if (error != 0) checked = refused(error);
    }
    if (checked.refusal != output_refusal::none) {
        release(state);
        return checked;
    }
    prepared->state = state;
    return {};
}

namespace {

// Puts the new file in the old output's place, keeping the old output's security descriptor,
// attributes and creation time. The old output goes to a backup name of quorvel's own, removed
// once the new file is in place: without one, wine's ReplaceFileW moves the old output to a
// name from GetTempFileNameW, and leaves that file behind when the move fails. Where the new file
// could not be moved after the old one was (ERROR_UNABLE_TO_MOVE_REPLACEMENT_2), the new file,
// which holds the whole conversion, takes the name (over another run's new file, which may have
// taken it meanwhile), or else the old output goes back.
//
// Another run that replaces the same output at the same moment holds the name for a while, or
// leaves it free (wine's ReplaceFileW moves the old file away, then the new one in): a few more
// attempts, a few milliseconds apart, and where the name is free the new file takes it as a new
// output's does. So two runs at once both succeed and the last one's words stay, as on Linux.
// These failures pass; any other ends the attempts.
bool is_passing_failure(DWORD failure)
{
    return failure == ERROR_FILE_NOT_FOUND || failure == ERROR_ALREADY_EXISTS || failure == ERROR_FILE_EXISTS ||
           failure == ERROR_ACCESS_DENIED || failure == ERROR_SHARING_VIOLATION;
}

// Returns 0 or the failure.
DWORD replace_file(const output_state& state)
{
    constexpr DWORD attempts = 10;
    DWORD failure = 0;
    for (DWORD attempt = 0; attempt < attempts; ++attempt) {
        if (attempt > 0) Sleep(attempt);
        if (ReplaceFileW(state.output, state.temporary, state.backup, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                         nullptr) != 0) {
            DeleteFileW(state.backup);
            return 0;
        }
        failure = GetLastError();
        if (failure == ERROR_FILE_NOT_FOUND && GetFileAttributesW(state.temporary) != INVALID_FILE_ATTRIBUTES) {
            if (MoveFileExW(state.temporary, state.output, MOVEFILE_WRITE_THROUGH) != 0) return 0;
            failure = GetLastError();
        }
        if (!is_passing_failure(failure)) break;
    }
    if (failure == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
        if (MoveFileExW(state.temporary, state.output, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0) {
            DeleteFileW(state.backup);
            return 0;
        }
        MoveFileExW(state.backup, state.output, 0);
    }
    return failure;
}

error_number replace_old_output(const output_state& state)
{
    DWORD failure = replace_file(state);
    return failure == 0 ? 0 : error_of(failure);
}

// The new file, written beside a link whose file is on another volume, goes there: moved under
// a temporary name beside that file (copied, to the disk, then deleted where it was), then
// renamed over it. The file at the link's end is whole or as it was.
error_number move_across_volumes(const output_state& state)
{
    if (MoveFileExW(state.temporary, state.backup,
                    MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH) != 0 &&
        MoveFileExW(state.backup, state.output,
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0)
        return 0;
    error_number error = error_of_last_failure();
    DeleteFileW(state.backup);
    return error;
}

// A link that led nowhere gets its file now, through the link, as on Linux: the file is made
// through the link (as `cat > x.wrd` makes it), empty, and the new file replaces it whole; after a
// failure the empty file goes again. So the link leads to a whole file or to none. A file on
// another volume than the link cannot be replaced by the new file written beside the link
// (ReplaceFileW leaves it as it was): the new file is moved across first.
error_number write_through_link(output_state& state)
{
    HANDLE made = CreateFileW(state.output, GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (made == INVALID_HANDLE_VALUE) return error_of_last_failure();
    DWORD length = GetFinalPathNameByHandleW(made, state.resolved, path_capacity, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    LARGE_INTEGER size{};
    bool empty = GetFileSizeEx(made, &size) != 0 && size.QuadPart == 0;
    CloseHandle(made);
    const wchar_t* separator = length == 0 || length >= path_capacity ? nullptr : std::wcsrchr(state.resolved, L'\\');
    if (separator == nullptr) return EIO;
    std::wmemcpy(state.output, state.resolved, length + 1);
    auto directory_length = static_cast<std::size_t>(separator + 1 - state.resolved);
    error_number error = draw_temporary_path(state.output, directory_length, state.backup);
    DWORD failure = error == 0 ? replace_file(state) : 0;
    if (failure == ERROR_NOT_SAME_DEVICE || failure == ERROR_UNABLE_TO_MOVE_REPLACEMENT ||
        failure == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
        error = move_across_volumes(state);
    } else if (failure != 0) {
        error = error_of(failure);
    }
    if (error != 0 && empty) DeleteFileW(state.output);
    return error;
}

// The new file's data goes to the disk before it takes the output's place, and it is hidden no
// more: it was hidden only while it was written.
error_number make_ready(stream s)
{
    HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(s.handle));
    if (file == INVALID_HANDLE_VALUE) return EBADF;
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic) == 0) return error_of_last_failure();
    return FlushFileBuffers(file) != 0 ? 0 : error_of_last_failure();
}

}  // namespace

error_number finish_output(output* prepared, bool converted)
{
    output_state* state = prepared->state;
    error_number error = state != nullptr && converted ? make_ready(prepared->s) : 0;
    error_number close_error = close_stream(prepared->s);
    if (error == 0) error = close_error;
    if (state == nullptr) return error;
    prepared->state = nullptr;
    if (converted && error == 0) {
        if (state->has_old) error = replace_old_output(*state);
        else if (state->through_link) error = write_through_link(*state);
        else if (MoveFileExW(state->temporary, state->output, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
            error = error_of_last_failure();
        }
    }
    if (!converted || error != 0) DeleteFileW(state->temporary);
    release(state);
    return error;
}

// Each output takes its place at finish_output: nothing waits.
bool commit_outputs(output_directories*) { return false; }

bool take_output_failure(output_directories*, output_failure*) { return false; }

bool is_waiting_output(const output_directories*, stream) { return false; }

}  // namespace host
