// Stands in for netsh: appends the arguments it was given, as the system splits its command line, one a
// line with an empty line after them, to the file named by QUINTAREL_RECORDER_FILE; writes a line to
// each output stream; exits with QUINTAREL_RECORDER_EXIT (0 when unset).
#include "common/platform/windows/wide_text.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::wstring environment(const wchar_t* name) {
    wchar_t value[1024];
    DWORD length = ::GetEnvironmentVariableW(name, value, 1024);
    return length > 0 && length < 1024 ? std::wstring(value, length) : std::wstring();
}

}  // namespace

int main() {
    int count = 0;
    LPWSTR* args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::ofstream record(std::filesystem::path(environment(L"QUINTAREL_RECORDER_FILE")), std::ios::app);
    for (int i = 1; i < count; ++i) {
        record << quintarel::windows::narrow(args[i]) << '\n';
    }
    record << '\n';
    ::LocalFree(args);
    std::fputs("recorded\n", stdout);
    std::fputs("on the error stream\n", stderr);
    std::wstring exitCode = environment(L"QUINTAREL_RECORDER_EXIT");
    return exitCode.empty() ? 0 : std::stoi(exitCode);
}
