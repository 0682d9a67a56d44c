// File mode: each NAME.ext argument converted into NAME.wrd beside it.
#include "cli/files.h"

#include "core/output_name.h"
#include "cli/report.h"
#include "cli/convert_words.h"
#include "host/host.h"

#include <array>
#include <cstring>

namespace quorvel {
namespace {

// How one file argument ended.
enum class file_outcome {
    converted,
    conversion_failed,  // reported; the run goes on with the next argument
    run_ended,          // reported; the input or output could not be opened
};

// Why the output must not be written for this input, or nullptr. Decided before anything is
// created: NAME.wrd given as an argument is its own output by name alone; an output that is a
// link to the input is found by its identity; and an argument whose extension is "wrd" in
// another letter case (NOTES.WRD, output NOTES.wrd) by the directory's own entries, as some
// file systems that ignore case show one file under two identities. An identity or a
// directory that cannot be read is a refusal too, never taken for "another file". The name is
// compared before any write is tried, so that a read-only input given as its own output is
// refused as such and not as unwritable.
const char* refusal_of_output(const char* argument, const char* output_name, host::stream input)
{
    if (std::strcmp(argument, output_name) == 0) return same_file_text;
    host::sameness by_identity = host::names_file(input, output_name);
    if (by_identity == host::sameness::same) return same_file_text;
    if (by_identity == host::sameness::unknown) return unknown_identity_text;
    if (!has_output_extension_in_any_case(argument)) return nullptr;
    host::sameness by_spelling = host::is_other_spelling(argument, output_name);
    if (by_spelling == host::sameness::same) return same_file_text;
    if (by_spelling == host::sameness::unknown) return unknown_identity_text;
    return nullptr;
}

file_outcome open_output(const char* argument, const char* output_name, host::stream input,
                         host::output_file* output)
{
    if (const char* refusal = refusal_of_output(argument, output_name, input)) {
        report_failure(argument, refusal);
        return file_outcome::run_ended;
    }
    if (host::error_number error = host::open_output(output_name, output)) {
        report_failure(argument, host::error_text(error));
        return file_outcome::run_ended;
    }
    return file_outcome::converted;
}

// Converts, then closes the input and finishes the output: only a whole conversion whose new
// file closed without error replaces the old output; after any failure the old output stays as
// it was. The input is closed first, as Windows cannot replace a file that is still open (the
// input itself, where a file system hides that it is the output).
file_outcome convert_and_close(const char* argument, host::output_file* output, host::stream input,
                               conversion_buffers& buffers)
{
    host::error_number error = convert_words(output->s, input, buffers);
    host::close_stream(input);
    host::error_number finish_error = host::finish_output(output, error == 0);
    if (error == 0) error = finish_error;
    if (error == 0) return file_outcome::converted;
    report_failure(argument, host::error_text(error));
    return file_outcome::conversion_failed;
}

file_outcome convert_file(const char* argument, conversion_buffers& buffers)
{
    std::array<char, name_buffer_size> output_name;
    name_unit unit = host::names_count_utf16_units() ? name_unit::utf16 : name_unit::bytes;
    if (!make_output_name(argument, output_name, unit)) {
        report_failure(argument, name_too_long_text);
        return file_outcome::run_ended;
    }
    host::stream input;
    if (host::error_number error = host::open_input(argument, &input)) {
        report_failure(argument, host::error_text(error));
        return file_outcome::run_ended;
    }
    host::output_file output;
    file_outcome opened = open_output(argument, output_name.data(), input, &output);
    if (opened != file_outcome::converted) {
        host::close_stream(input);
        return opened;
    }
    return convert_and_close(argument, &output, input, buffers);
}

}  // namespace

int convert_files(int count, char* const* arguments, conversion_buffers& buffers)
{
    int status = 0;
    for (int i = 0; i < count; ++i) {
        file_outcome outcome = convert_file(arguments[i], buffers);
        if (outcome == file_outcome::run_ended) return 1;
        if (outcome == file_outcome::conversion_failed) status = 1;
    }
    return status;
}

}  // namespace quorvel
