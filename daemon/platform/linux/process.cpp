#include "daemon/platform/linux/process.h"

#include "daemon/platform/linux/unique_fd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

extern char** environ;

namespace quintarel::daemon::linux_backend {
namespace {


// Copies above every number the child will use, so that placing them cannot overwrite each other.
constexpr int kHighFd = 64;

int duplicateHigh(int fd) {
    return ::fcntl(fd, F_DUPFD_CLOEXEC, kHighFd);
}

std::string nameOf(const std::string& entry) {
    return entry.substr(0, entry.find('='));
}

class SystemCommandRunner final : public CommandRunner {
public:
    Result<CommandResult> run(const std::vector<std::string>& argv) override {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
            return fail(fmt::format("pipe: {}", std::strerror(errno)));
        }
        UniqueFd readEnd(pipeFds[0]);
        UniqueFd writeEnd(pipeFds[1]);
        auto pid = spawnProcess(SpawnOptions{argv, {}, {}, writeEnd.get()});
        writeEnd.reset();
        if (!pid) {
            return fail(pid.error());
        }
        CommandResult result;
        char buffer[4096];
        for (;;) {
            ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            result.output.append(buffer, static_cast<std::size_t>(n));
        }
        result.exitStatus = waitForExit(*pid);
        return result;
    }
};

}  // namespace

std::optional<std::string> findProgram(const std::string& name) {
    if (name.empty()) {
        return std::nullopt;
    }
    if (name.find('/') != std::string::npos) {
        return name;
    }
    const char* path = std::getenv("PATH");
    std::string_view directories = path && *path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    while (!directories.empty()) {
        std::size_t colon = directories.find(':');
        std::string_view directory = directories.substr(0, colon);
        directories.remove_prefix(colon == std::string_view::npos ? directories.size() : colon + 1);
        if (directory.empty() || directory.front() != '/') {
            continue;
        }
        std::string candidate = std::string(directory) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

std::string describeExit(int exitStatus) {
    if (exitStatus > 128) {
        return fmt::format("signal: {}", exitStatus - 128);
    }
    return fmt::format("exit status {}", exitStatus);
}

CommandRunner& systemCommandRunner() {
    static SystemCommandRunner runner;
    return runner;
}

Result<pid_t> spawnProcess(const SpawnOptions& options) {
    if (options.argv.empty()) {
        return fail("no program given");
    }
    auto program = findProgram(options.argv[0]);
    if (!program) {
        return fail(fmt::format("exec: \"{}\": executable file not found in $PATH", options.argv[0]));
    }

    // Everything the child needs is prepared here: between fork and exec only async-signal-safe calls.
    std::vector<char*> argv;
    for (const auto& arg : options.argv) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<std::string> overridden;
    for (const auto& entry : options.environment) {
        overridden.push_back(nameOf(entry));
    }
    std::vector<char*> envp;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string name = nameOf(*entry);
        if (std::find(overridden.begin(), overridden.end(), name) == overridden.end()) {
            envp.push_back(*entry);
        }
    }
    for (const auto& entry : options.environment) {
        envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);

    UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (devNull.get() < 0) {
        return fail(fmt::format("open /dev/null: {}", std::strerror(errno)));
    }
    UniqueFd input(duplicateHigh(devNull.get()));
    UniqueFd output(duplicateHigh(options.output >= 0 ? options.output : devNull.get()));
    std::vector<std::unique_ptr<UniqueFd>> sources;
    std::vector<std::pair<int, int>> placements;
    int highest = 2;
    for (const auto& [fd, target] : options.fds) {
        sources.push_back(std::make_unique<UniqueFd>(duplicateHigh(fd)));
        placements.emplace_back(sources.back()->get(), target);
        highest = std::max(highest, target);
    }
    if (input.get() < 0 || output.get() < 0 ||
        std::any_of(sources.begin(), sources.end(), [](const auto& fd) { return fd->get() < 0; })) {
        return fail(fmt::format("dup: {}", std::strerror(errno)));
    }
    long maxFd = ::sysconf(_SC_OPEN_MAX);
    if (maxFd < 0) {
        maxFd = 1024;
    }

    pid_t pid = ::fork();
    if (pid < 0) {
        return fail(fmt::format("fork: {}", std::strerror(errno)));
    }
    if (pid == 0) {
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::setpgid(0, 0);
        if (::dup2(input.get(), 0) < 0 || ::dup2(output.get(), 1) < 0 || ::dup2(output.get(), 2) < 0) {
            ::_exit(127);
        }
        for (const auto& [fd, target] : placements) {
            if (::dup2(fd, target) < 0) {
                ::_exit(127);
            }
        }
        if (::close_range(static_cast<unsigned>(highest) + 1, ~0U, 0) != 0) {
            for (long fd = highest + 1; fd < maxFd; ++fd) {
                ::close(static_cast<int>(fd));
            }
        }
        ::execve(program->c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

int waitForExit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return 127;
        }
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return 128 + WTERMSIG(status);
}

}  // namespace quintarel::daemon::linux_backend
