// The process entry on Windows: wmain receives the command line as the system holds it, in
// UTF-16, split by the runtime as for main and with no wildcard expanded (_dowildcard). The
// arguments go on as UTF-8, so that a name reaches the file system exactly as typed; the
// runtime's narrow arguments, made through the ANSI code page, are never used.
#include "cli/entry.h"
#include "cli/report.h"
#include "host/host.h"
#include "host/utf16_windows.h"

#include <cerrno>
#include <cstddef>
#include <memory>
#include <new>

int wmain(int argc, wchar_t** wide_argv)
{
    std::size_t bytes = 0;
    for (int i = 0; i < argc; ++i) bytes += host::utf8_length(wide_argv[i]) + 1;
    std::unique_ptr<char*[]> argv(new (std::nothrow) char*[static_cast<std::size_t>(argc) + 1]);
    std::unique_ptr<char[]> text(new (std::nothrow) char[bytes]);
    if (!argv || !text) {
        host::prepare_process();
        quorvel::report_failure(quorvel::program_prefix, host::error_text(ENOMEM));
        return 1;
    }
    char* next = text.get();
    for (int i = 0; i < argc; ++i) {
        argv[i] = next;
        next = host::to_utf8(wide_argv[i], next);
        *next++ = '\0';
    }
    argv[argc] = nullptr;
    return quorvel::run(argc, argv.get());
}
