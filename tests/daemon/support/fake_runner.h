/*
 * Takes the place of the runner of system commands, so that code which starts programs can be
 * tested without running them. `answer` is read without the lock, so it should be set before other
 * threads call run.
 */
#pragma once

#include "daemon/platform/linux/process.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace quintarel::daemon::testing {

// Records each command line and answers with what `answer` gives (exit 0 and no output by default).
class FakeRunner final : public linux_backend::CommandRunner {
public:
    std::function<Result<linux_backend::CommandResult>(const std::vector<std::string>&)> answer;

    Result<linux_backend::CommandResult> run(const std::vector<std::string>& argv) override {
        {
            std::lock_guard lock(mu_);
            std::string line;
            for (const auto& arg : argv) {
                line += (line.empty() ? "" : " ") + arg;
            }
            commands_.push_back(line);
        }
        // Called after the lock is released, so `answer` may itself look at commands() without a
        // deadlock.
        return answer ? answer(argv) : linux_backend::CommandResult{};
    }

    std::vector<std::string> commands() const {
        std::lock_guard lock(mu_);
        return commands_;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> commands_;
};

}  // namespace quintarel::daemon::testing
