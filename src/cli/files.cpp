// File mode: each NAME.ext argument converted into NAME.wrd beside it.
#include "cli/files.h"

#include "cli/convert_words.h"
#include "cli/report.h"
#include "core/output_name.h"
#include "host/host.h"

#include <array>
#include <cstring>

namespace quorvel {
namespace {

// How one file argument ended: converted (no text), or the text of its one report and whether
// the run ends there (the input or the output could not be opened) or goes on with the next
// argument (the conversion failed).
struct file_result {
    const char* failure = nullptr;
    bool ends_run = false;
};

file_result run_ends(const char* failure) { return {failure, true}; }
file_result run_goes_on(const char* failure) { return {failure, false}; }

// Why the output must not be written for this input, or nullptr. Decided before anything is
// created: NAME.wrd given as an argument is its own output by name alone; an output that is a
// link to the input is found by its identity; and an argument whose extension is "wrd" in
// another letter case (NOTES.WRD, output NOTES.wrd), or links that lead to two such spellings,
// by the directory's own entries, as some file systems that ignore case show one file under
// two identities. An identity or a
// directory that cannot be read is a refusal too, never taken for "another file". The name is
// compared before any write is tried, so that a read-only input given as its own output is
// refused as such and not as unwritable.
const char* refusal_of_output(const char* argument, const char* output_name, host::stream input)
{
    if (std::strcmp(argument, output_name) == 0) return same_file_text;
    host::sameness by_identity = host::names_file(input, output_name);
    if (by_identity == host::sameness::same) return same_file_text;
    if (by_identity == host::sameness::unknown) return unknown_identity_text;
    host::sameness by_spelling = host::is_other_spelling(argument, output_name);
    if (by_spelling == host::sameness::same) return same_file_text;
    if (by_spelling == host::sameness::unknown) return unknown_identity_text;
    return nullptr;
}

// Opens the input and, once it is known not to be the input under another name, the output.
file_result open_files(const char* argument, const char* output_name, host::stream* input,
                       host::output_file* output)
{
    if (host::error_number error = host::open_input(argument, input)) return run_ends(host::error_text(error));
    const char* refusal = refusal_of_output(argument, output_name, *input);
    host::error_number error = refusal == nullptr ? host::open_output(output_name, output) : 0;
    if (refusal == nullptr && error == 0) return {};
    host::close_stream(*input);
    return run_ends(refusal != nullptr ? refusal : host::error_text(error));
}

// Converts, then closes the input and finishes the output: only a whole conversion whose new
// file closed without error replaces the old output; after any failure the old output stays as
// it was. The input is closed first, as Windows cannot replace a file that is still open (the
// input itself, where a file system hides that it is the output).
file_result convert_and_close(host::output_file* output, host::stream input, conversion_buffers& buffers)
{
    host::error_number error = convert_words(output->s, input, buffers);
    host::close_stream(input);
    host::error_number finish_error = host::finish_output(output, error == 0);
    if (error == 0) error = finish_error;
    return error == 0 ? file_result{} : run_goes_on(host::error_text(error));
}

file_result convert_file(const char* argument, conversion_buffers& buffers)
{
    std::array<char, name_buffer_size> output_name;
    name_unit unit = host::names_count_utf16_units() ? name_unit::utf16 : name_unit::bytes;
    if (!make_output_name(argument, output_name, unit)) return run_ends(name_too_long_text);
    host::stream input;
    host::output_file output;
    file_result opened = open_files(argument, output_name.data(), &input, &output);
    if (opened.failure != nullptr) return opened;
    return convert_and_close(&output, input, buffers);
}

}  // namespace

// Every failure of a file is reported here, under the file's argument.
int convert_files(int count, char* const* arguments, conversion_buffers& buffers)
{
    int status = 0;
    for (int i = 0; i < count; ++i) {
        file_result result = convert_file(arguments[i], buffers);
        if (result.failure == nullptr) continue;
        report_failure(arguments[i], result.failure);
        status = 1;
        if (result.ends_run) break;
    }
    return status;
}

}  // namespace quorvel
