#pragma once

#include "common/result.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quintarel::daemon::windows_backend {

struct CommandResult {
    unsigned long exitCode = 0;
    std::string output;  // standard output and standard error, combined, as the program wrote them
};

// The command line that a program splitting its line as the C runtime does (CommandLineToArgvW) reads
// back as exactly `args`, the first being the program's name.
std::wstring commandLine(const std::vector<std::wstring>& args);

// Runs `program` (a full path: the search path and the working directory are never consulted) with
// `args`, no input and no window, and waits for its end without a time limit. The child inherits no
// handle but its output pipe and input. An error only when it could not be started.
Result<CommandResult> runProgram(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace quintarel::daemon::windows_backend
