#pragma once

#include "common/result.h"
#include "daemon/platform/linux/unique_fd.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace quintarel::daemon::linux_backend {

// The standard control socket of a userspace WireGuard interface, "<directory>/<interface>.sock",
// which `wg show` and `wg set` find: "get=1" and "set=1" requests, each answered with its lines and
// "errno=N". One client at a time on one thread; the socket is the daemon account's only (0600).
class UapiServer {
public:
    struct Handlers {
        // UAPI "set" lines (without "set=1" and the closing empty line); 0 or a negative errno.
        std::function<int(std::string_view)> set;
        // "get" lines, each ending with a line feed.
        std::function<std::string()> get;
    };

    // Creates the directory (0755 when new; an existing one must be a real directory that only its
    // owner can write), binds the socket and starts serving.
    static Result<std::unique_ptr<UapiServer>> start(const std::filesystem::path& directory,
                                                     std::string_view interface, Handlers handlers);
    ~UapiServer();
    UapiServer(const UapiServer&) = delete;
    UapiServer& operator=(const UapiServer&) = delete;

    // Ends the thread and removes the socket file; twice does nothing.
    void stop();

private:
    UapiServer(std::filesystem::path path, UniqueFd listener, UniqueFd stopEvent, Handlers handlers);
    void serve();
    void serveClient(int fd);

    std::filesystem::path path_;
    UniqueFd listener_;
    UniqueFd stop_;
    Handlers handlers_;
    std::thread thread_;
};

}  // namespace quintarel::daemon::linux_backend
