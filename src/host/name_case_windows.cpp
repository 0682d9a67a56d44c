// Letter case on Windows: whether an output is the input under another spelling, told from the
// output's directory as the volume lists it. Only an argument NAME.WRD and its output NAME.wrd
// can be one file under two spellings, as their directory parts are spelt alike: the rule that
// compares two names is core's (core/name_case).
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX

#include "host/same_file_windows.h"
#include "host/utf16_windows.h"

#include "core/name_case.h"

#include <cwchar>
#include <string_view>

namespace host {
namespace {

// Feeds every entry of the output's directory that may be a spelling of its name to the
// choice, listed once with the extension's letters as wildcards, so that every spelling comes
// as the directory holds it (a name looked up directly comes back as it was asked for, under
// wine on a file system that ignores case). `pattern` is room for the path. False when the
// directory cannot be listed.
bool read_spellings(const wchar_t* path, wchar_t* pattern, quorvel::spelling_choice& choice)
{
    std::size_t length = std::wcslen(path);
    if (length < 3) return false;
    std::wmemcpy(pattern, path, length + 1);
    for (std::size_t i = length - 3; i < length; ++i) pattern[i] = L'?';
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) return false;
    do {
        // An entry's name holds at most MAX_PATH units, three bytes each at most as UTF-8.
        char entry[3 * MAX_PATH + 1];
        char* end = to_utf8(found.cFileName, entry);
        quorvel::choose_spelling(choice,
                                 std::string_view(entry, static_cast<std::size_t>(end - entry)));
    } while (FindNextFileW(search, &found) != 0);
    FindClose(search);
    return true;
}

}  // namespace

// They are one file when the directory lacks an entry spelt as one of the two.
sameness spelt_otherwise(const output_names& names, quorvel::spelling_choice* choice)
{
    bool listed = read_spellings(names.output_path, names.scratch, *choice);
    if (!quorvel::has_output_extension_in_any_case(names.argument)) return sameness::different;
    if (!listed) return sameness::unknown;
    return quorvel::both_spellings_present(*choice) ? sameness::different : sameness::same;
}

}  // namespace host
