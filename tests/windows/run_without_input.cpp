// Test helper for the Windows suite: runs a command line with no standard input handle at all,
// as a parent that passes none would start it, and exits with its status. Under wine a process
// started from Linux always gets some handle, so this is the only way to reach that case.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

// The command line after this program's own name, copied because CreateProcess may write to it.
char command_line[32768];

bool take_rest_of_command_line()
{
    const char* line = GetCommandLineA();
    if (*line == '"') {
        line = std::strchr(line + 1, '"');
        line = line == nullptr ? "" : line + 1;
    } else {
        while (*line != '\0' && *line != ' ' && *line != '\t') ++line;
    }
    while (*line == ' ' || *line == '\t') ++line;
    if (*line == '\0' || std::strlen(line) >= sizeof command_line) return false;
    std::strcpy(command_line, line);
    return true;
}

}  // namespace

int main()
{
    if (!take_rest_of_command_line()) {
        std::fputs("usage: run_without_input PROGRAM [ARGUMENT...]\n", stderr);
        return 2;
    }
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, command_line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process)) {
        std::fprintf(stderr, "run_without_input: CreateProcess failed with error %lu\n",
                     GetLastError());
        return 2;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 2;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(status);
}
