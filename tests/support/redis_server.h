#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace quintarel::testing {

// A redis-server of the test's own, on a unix socket in `folder` and nowhere else, with its
// append-only file there, as an operator would run it. Ended by its pid.
class RedisServer {
public:
    explicit RedisServer(std::filesystem::path folder) : folder_(std::move(folder)) { start(); }
    ~RedisServer() { kill(SIGTERM); }
    RedisServer(const RedisServer&) = delete;
    RedisServer& operator=(const RedisServer&) = delete;

    static bool installed() { return ::access("/usr/bin/redis-server", X_OK) == 0; }

    std::string socket() const { return (folder_ / "redis.sock").string(); }
    bool running() const { return pid_ > 0; }

    // Starts it on the same folder, and so the same files; true once it answers on its socket.
    bool start() {
        const std::string dir = folder_.string();
        const std::string path = socket();
        std::vector<std::string> arguments{"redis-server",
                                           "--port",
                                           "0",
                                           "--unixsocket",
                                           path,
                                           "--dir",
                                           dir,
                                           "--appendonly",
                                           "yes",
                                           "--appendfsync",
                                           "everysec",
                                           "--save",
                                           "",
                                           "--daemonize",
                                           "no",
                                           "--logfile",
                                           dir + "/redis.log"};
        std::vector<char*> argv;
        for (std::string& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        // Its standard streams go nowhere: a server left behind by a test that crashed must not hold
        // the test runner's pipes open, or the runner waits for it forever.
        posix_spawn_file_actions_t streams;
        ::posix_spawn_file_actions_init(&streams);
        for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
            ::posix_spawn_file_actions_addopen(&streams, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
        }
        const int spawned = ::posix_spawnp(&pid_, "redis-server", &streams, nullptr, argv.data(), environ);
        ::posix_spawn_file_actions_destroy(&streams);
        if (spawned != 0) {
            pid_ = -1;
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (answers()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // SIGKILL stands for a crash: only what it had written to its file is there at the next start.
    void kill(int signal = SIGKILL) {
        if (pid_ <= 0) {
            return;
        }
        ::kill(pid_, signal);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        std::filesystem::remove(socket());
    }

private:
    bool answers() const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = socket();
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        if (ok) {
            constexpr std::string_view ping = "PING\r\n";
            // A server still loading its file answers with a longer error instead.
            char reply[16];
            ok = ::write(fd, ping.data(), ping.size()) == static_cast<ssize_t>(ping.size());
            const ssize_t got = ok ? ::read(fd, reply, sizeof(reply)) : -1;
            ok = got > 0 && std::string_view(reply, static_cast<std::size_t>(got)).starts_with("+PONG");
        }
        ::close(fd);
        return ok;
    }

    std::filesystem::path folder_;
    pid_t pid_ = -1;
};

}  // namespace quintarel::testing
