// The program's run, which the host's main calls: help, standard-stream mode or file mode, and
// the exit status.
#include "cli/convert_words.h"
#include "cli/entry.h"
#include "cli/files.h"
#include "cli/report.h"
#include "host/host.h"

#include <cerrno>
#include <memory>
#include <new>
#include <string_view>

namespace {

constexpr std::string_view help_switch = "-h";

// The usage text; "%s" stands for the program as it was invoked.
constexpr std::string_view usage_text =
    "Su'ntaks:\n"
    "   %s [-h] [fail...]\n"
    "Ka'surea argumendid:\n"
    "   -h /? spikker ekraanile.\n"
    "   fail sisend- ja v'aljundfailinimi ei tohi olla pikkem kui 260 m'arki\n"
    "Toime:\n"
    "   Loeb sisendit, teisendab seal so~nade\n"
    "   vahelise 'white space'-i reavahetuseks ja kirjutab\n"
    "   tulemuse va'ljundisse (v'aljundfaili laiendiks saab '.wrd'. \n";

// Writes the usage text with the program name put in place of "%s". The name is data, never
// a format; the whole text is written as text is to the stream (to a console as characters,
// so that the name shows as typed).
// Help ends with status 1 whether or not the text could be written.
int show_usage(host::stream output, const char* program)
{
    std::size_t slot = usage_text.find("%s");
    std::string_view before = usage_text.substr(0, slot);
    std::string_view after = usage_text.substr(slot + 2);
    std::string_view name = program;
    if (host::write_text(output, before.data(), before.size()) == 0 &&
        host::write_text(output, name.data(), name.size()) == 0) {
        host::write_text(output, after.data(), after.size());
    }
    return 1;
}

// Closing standard output is where a file system that defers its write errors (NFS, FUSE,
// quotas) reports them. A descriptor that was never open has nothing to report: had anything
// been written to it, that write would already have failed.
host::error_number close_standard_output(host::stream output)
{
    host::error_number error = host::close_stream(output);
    return error == EBADF ? 0 : error;
}

// Standard input to standard output. Every chunk is written as it is converted, and standard
// output is closed at the end, so nothing is left for the process exit to hand over unchecked.
// A regular file that is both, with input left to read, is refused before anything is written:
// its own words would come back as input, without end when standard output appends. So is an
// output that may be such a file, where the identities cannot be read.
int convert_standard_streams(host::standard_streams standard, quorvel::conversion_buffers& buffers)
{
    host::sameness same = host::reads_own_output(standard.input, standard.output);
    if (same != host::sameness::different) {
        quorvel::report_failure(quorvel::program_prefix, same == host::sameness::same
                                                             ? quorvel::same_file_text
                                                             : quorvel::unknown_identity_text);
        return 1;
    }
    host::error_number error =
        quorvel::convert_words(standard.output, standard.input, buffers);
    host::error_number close_error = close_standard_output(standard.output);
    if (error == 0) error = close_error;
    if (error == 0) return 0;
    quorvel::report_failure(quorvel::program_prefix, host::error_text(error));
    return 1;
}

// The one allocation of a run, made before anything is read or written: the conversion
// buffers, too large for the stack, shared by every conversion. A refusal is reported like
// any other failure, before any output was touched.
int convert(host::standard_streams standard, int argc, char** argv)
{
    using quorvel::conversion_buffers;
    std::unique_ptr<conversion_buffers> buffers(new (std::nothrow) conversion_buffers);
    if (!buffers) {
        quorvel::report_failure(quorvel::program_prefix, host::error_text(ENOMEM));
        return 1;
    }
    if (argc <= 1) return convert_standard_streams(standard, *buffers);
    return quorvel::convert_files(argc - 1, argv + 1, *buffers);
}

bool is_help_request(int argc, char** argv) { return argc > 1 && argv[1] == help_switch; }

}  // namespace

int quorvel::run(int argc, char** argv)
{
    host::standard_streams standard = host::prepare_process();
    if (is_help_request(argc, argv)) return show_usage(standard.output, argv[0]);
    return convert(standard, argc, argv);
}
