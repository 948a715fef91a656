#pragma once

#include "common/result.h"

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quintarel::daemon::linux_backend {

// The absolute path of `name` from the directories of PATH; relative entries (the working directory)
// are skipped. A name with a slash is taken as given.
std::optional<std::string> findProgram(const std::string& name);

struct CommandResult {
    int exitStatus = 0;  // the exit code, or 128 + the signal that ended it
    std::string output;  // standard output and standard error, combined
};

// "exit status N" or "signal: N", for a command that did not end with 0.
std::string describeExit(int exitStatus);

// Runs system commands with argument vectors, never through a shell.
class CommandRunner {
public:
    virtual ~CommandRunner() = default;

    // Runs argv[0], found through PATH, with no input, and waits for its end without a time limit.
    // An error only when it could not be started.
    virtual Result<CommandResult> run(const std::vector<std::string>& argv) = 0;
};

// The runner that starts real processes.
CommandRunner& systemCommandRunner();

struct SpawnOptions {
    std::vector<std::string> argv;
    std::vector<std::string> environment;  // "NAME=value" added to, or replacing, the inherited ones
    std::vector<std::pair<int, int>> fds;  // {descriptor here, number in the child}; numbers from 3
    int output = -1;                       // the child's standard output and error; -1: /dev/null
};

// Starts a process with fork and exec: no input, every signal unblocked, its own process group, and
// no descriptor but those named (the daemon's listener and pipes stay out of it).
Result<pid_t> spawnProcess(const SpawnOptions& options);

// Waits for `pid` to end; its exit status as in CommandResult.
int waitForExit(pid_t pid);

}  // namespace quintarel::daemon::linux_backend
