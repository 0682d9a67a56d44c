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

// Checks that the freshly opened output is not the input itself. An output of another size
// cannot be the input and is emptied at once, so that a run cut short leaves only new words in
// it. An output of the input's size may still be the input under a name whose identity the
// system gets wrong (a FUSE file system without stable inode numbers gives each spelling of a
// name its own): it is written over from the start and cut at the end. Where a line break is
// one byte, the words never outgrow the input read so far, so such a file keeps every byte not
// yet read. (Where it is stored as CR LF, on Windows, they can; there the identity check, which
// Windows gets right on its own file systems, is the defence.)
// Returns the reason not to write to it, or nullptr when it is ready.
const char* prepare_output(host::stream input, host::stream output)
{
    bool same = false;
    if (host::error_number error = host::compare_files(input, output, &same)) return host::error_text(error);
    if (same) return same_file_text;
    long long input_size = 0;
    long long output_size = 0;
    if (host::error_number error = host::file_size(input, &input_size)) return host::error_text(error);
    if (host::error_number error = host::file_size(output, &output_size)) return host::error_text(error);
    if (output_size == input_size) return nullptr;
    if (host::error_number error = host::cut_output(output)) return host::error_text(error);
    return nullptr;
}

// Opens the output without touching its contents, and only once it is known not to be the
// input itself: NAME.wrd given as an argument, or an output that is a link to the input under
// any spelling, must never be emptied before it is read. The name is compared first, so that
// a read-only input given as its own output is refused as such and not as unwritable.
file_outcome open_output(const char* argument, const char* output_name, host::stream input,
                         host::stream* output)
{
    if (host::names_file(input, output_name)) {
        report_failure(argument, same_file_text);
        return file_outcome::run_ended;
    }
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

// Converts, cuts the output at its written length and closes both files, also after a failed
// conversion: the output keeps exactly the words written. The cut and the output's close are
// checked like every write: they are the last chance for the system to refuse data.
file_outcome convert_and_close(const char* argument, host::stream output, host::stream input,
                               conversion_buffers& buffers)
{
    host::error_number error = convert_words(output, input, buffers);
    host::error_number cut_error = host::cut_output(output);
    host::error_number close_error = host::close_stream(output);
    host::close_stream(input);
    if (error == 0) error = cut_error;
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
