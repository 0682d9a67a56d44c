// File mode: each NAME.ext argument converted into NAME.wrd beside it.
#include "cli/files.h"

#include "cli/convert_words.h"
#include "cli/report.h"
#include "core/output_name.h"
#include "host/host.h"

#include <array>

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

// The text of a refusal to prepare an output.
const char* refusal_text(host::output_preparation prepared)
{
    switch (prepared.refusal) {
    case host::output_refusal::same_file: return same_file_text;
    case host::output_refusal::cannot_tell: return unknown_identity_text;
    case host::output_refusal::error:
    case host::output_refusal::none: break;
    }
    return host::error_text(prepared.error);
}

// Prepares the output of the open input. Whether it is the input (by its name, NAME.wrd given
// as an argument; through a link; under another spelling), and whether it can be written and
// replaced, is the host's one decision. The input is closed when the output is refused.
const char* prepare_output_for(host::output_directories* directories, const char* argument,
                               const char* output_name, host::stream input, host::output* output)
{
    host::output_preparation prepared =
        host::prepare_output(directories, input, argument, output_name, output);
    if (prepared.refusal == host::output_refusal::none) return nullptr;
    host::close_stream(input);
    return refusal_text(prepared);
}

// Converts, then closes the input and finishes the output: only a whole conversion whose new
// file closed without error replaces the old output; after any failure the old output stays as
// it was. The input is closed first, as Windows cannot replace a file that is still open (the
// input itself, where a file system hides that it is the output).
file_result convert_and_finish(host::output* output, host::stream input, conversion_buffers& buffers)
{
    host::error_number error = convert_words(output->s, input, buffers);
    host::close_stream(input);
    host::error_number finish_error = host::finish_output(output, error == 0);
    if (error == 0) error = finish_error;
    return error == 0 ? file_result{} : run_goes_on(host::error_text(error));
}

// Open, prepare, convert, finish.
file_result convert_file(host::output_directories* directories, const char* argument, conversion_buffers& buffers)
{
    std::array<char, name_buffer_size> output_name;
    name_unit unit = host::names_count_utf16_units() ? name_unit::utf16 : name_unit::bytes;
    if (!make_output_name(argument, output_name, unit)) return run_ends(name_too_long_text);
    host::stream input;
    host::error_number error = host::open_input(argument, &input);
    // An input that cannot be opened may be a link to an earlier file's new output, which is
    // not in its place yet.
    if (error != 0 && host::commit_outputs(directories)) error = host::open_input(argument, &input);
    if (error != 0) return run_ends(host::error_text(error));
    if (host::is_waiting_output(directories, input)) {
        // The input is an earlier file's output, not in its place yet: it is put there first,
        // and the input opened again, so that it is read as the earlier file wrote it.
        host::close_stream(input);
        host::commit_outputs(directories);
        if ((error = host::open_input(argument, &input)) != 0)
            return run_ends(host::error_text(error));
    }
    host::output output;
    if (const char* refusal = prepare_output_for(directories, argument, output_name.data(), input, &output)) return run_ends(refusal);
    return convert_and_finish(&output, input, buffers);
}

// Reports the outputs that could not take their place when the waiting ones were committed;
// true if there was one.
bool report_commit_failures(host::output_directories* directories)
{
    bool any = false;
    host::output_failure failure;
    while (host::take_output_failure(directories, &failure)) {
        report_failure(failure.input_name, host::error_text(failure.error));
        any = true;
    }
    return any;
}

}  // namespace

// Every failure of a file is reported here, under the file's argument: at once, or for an output
// that fails to take its place, when the outputs waiting for that are committed.
int convert_files(int count, char* const* arguments, conversion_buffers& buffers)
{
    int status = 0;
    host::output_directories* directories = host::start_outputs();
    for (int i = 0; i < count; ++i) {
        file_result result = convert_file(directories, arguments[i], buffers);
        if (result.failure != nullptr) {
            report_failure(arguments[i], result.failure);
            status = 1;
        }
        if (report_commit_failures(directories)) status = 1;
        if (result.ends_run) break;
    }
    host::commit_outputs(directories);
    if (report_commit_failures(directories)) status = 1;
    host::end_outputs(directories);
    return status;
}

}  // namespace quorvel
