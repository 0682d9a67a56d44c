// File mode: each NAME.ext argument converted into NAME.wrd beside it.
#include "cli/files.h"

#include "cli/output_name.h"
#include "cli/report.h"
#include "convert/convert_words.h"
#include "host/host.h"

#include <array>
#include <cstring>

namespace quorvel {
namespace {

constexpr const char* name_too_long_text = "File name too long";
constexpr const char* same_file_text = "Input and output are the same file";

// How one file argument ended.
enum class file_outcome {
    converted,
    conversion_failed,  // reported; the run goes on with the next argument
    run_ended,          // reported; the input or output could not be opened
};

// Checks that the freshly opened output is not the input itself, and only then empties it.
// Returns the reason not to write to it, or nullptr when it is ready.
const char* prepare_output(host::stream input, host::stream output)
{
    bool same = false;
    if (host::error_number error = host::compare_files(input, output, &same)) return host::error_text(error);
    if (same) return same_file_text;
    if (host::error_number error = host::truncate_output(output)) return host::error_text(error);
    return nullptr;
}

// Opens the output without touching its contents, and truncates it only once it is known
// not to be the input itself: NAME.wrd given as an argument, or an output that is a link to
// the input under any spelling, must never be emptied before it is read.
file_outcome open_output(const char* argument, const char* output_name, host::stream input,
                         host::stream* output)
{
    if (host::error_number error = host::open_output_keeping_contents(output_name, output)) {
        report_failure(argument, host::error_text(error));
        return file_outcome::run_ended;
    }
    if (const char* refusal = prepare_output(input, *output)) {
        host::close_stream(*output);
        report_failure(argument, refusal);
        return file_outcome::run_ended;
    }
    return file_outcome::converted;
}

// Converts and closes both files. The output's close is checked like every write: it is the
// last chance for the system to refuse data.
file_outcome convert_and_close(const char* argument, host::stream output, host::stream input,
                               conversion_buffers& buffers)
{
    host::error_number error = convert_words(output, input, buffers);
    host::error_number close_error = host::close_stream(output);
    host::close_stream(input);
    if (error == 0) error = close_error;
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
    host::stream output;
    file_outcome opened = open_output(argument, output_name.data(), input, &output);
    if (opened != file_outcome::converted) {
        host::close_stream(input);
        return opened;
    }
    return convert_and_close(argument, output, input, buffers);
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
