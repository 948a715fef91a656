#pragma once

#include "tests/support/temp_dir.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quintarel::gui::testing {

// A program the test starts in a process group of its own; the group is killed when the object goes,
// so nothing it started (a browser, web processes) outlives the test.
class ChildProcess {
public:
    // `environment` entries replace or add to the test's own; an empty value removes the variable.
    // `keepFds` stay open in the child. Standard output and error go to `logFile` when one is given.
    ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
                 const std::vector<int>& keepFds = {}, const std::string& logFile = "");
    ~ChildProcess();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    int pid() const { return pid_; }

    // Waits for the process to end by itself; its exit status, or nothing when it was still running
    // after `seconds` or ended by a signal.
    std::optional<int> wait(int seconds);

private:
    int pid_ = -1;
    bool reaped_ = false;
};

using quintarel::testing::TempDir;

// The absolute path of `program` found on PATH, if any.
std::optional<std::string> findProgram(const std::string& program);

// A TCP port on 127.0.0.1 that was free a moment ago.
int freeLoopbackPort();

}  // namespace quintarel::gui::testing
