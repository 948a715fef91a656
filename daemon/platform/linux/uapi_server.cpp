#include "daemon/platform/linux/uapi_server.h"

#include "daemon/wireguard/wiped_string.h"

#include <fmt/format.h>
#include <poll.h>
#include <sodium.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace quintarel::daemon::linux_backend {
namespace {

using wireguard::WipedString;

// A request larger than this is refused: a full room's configuration is far smaller.
constexpr std::size_t kMaxRequest = 1 << 20;
constexpr int kClientTimeoutMs = 5000;

std::string systemError(std::string_view operation) {
    return fmt::format("{}: {}", operation, std::strerror(errno));
}

Status prepareDirectory(const std::filesystem::path& directory) {
    std::error_code error;
    std::filesystem::create_directories(directory.parent_path(), error);
    if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
        return fail(systemError("mkdir " + directory.string()));
    }
    struct stat info{};
    if (::lstat(directory.c_str(), &info) != 0) {
        return fail(systemError("stat " + directory.string()));
    }
    // Another account able to write here could swap the socket for one of its own.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return fail(fmt::format("{} is not a directory that only this account can write", directory.string()));
    }
    return {};
}

// Writes all of `text` to the non-blocking client; false when the client is gone, stops reading for
// the time-out, or `stopFd` becomes readable, so a client that never reads cannot hold up stop().
bool writeAll(int fd, int stopFd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            std::array<pollfd, 2> waiting{{{fd, POLLOUT, 0}, {stopFd, POLLIN, 0}}};
            int ready = ::poll(waiting.data(), waiting.size(), kClientTimeoutMs);
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready <= 0 || waiting[1].revents != 0) {
                return false;
            }
            continue;
        }
        if (n <= 0) {
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads up to the empty line that ends a request; false at the end of the stream, on a time-out, past
// the size limit or when `stopFd` becomes readable.
bool readRequest(int fd, int stopFd, WipedString& buffer, WipedString& request) {
    for (;;) {
        std::size_t end = buffer.view().find("\n\n");
        if (end != std::string_view::npos) {
            request.clear();
            request.append(buffer.view().substr(0, end + 1));
            buffer.erasePrefix(end + 2);
            return true;
        }
        if (buffer.size() > kMaxRequest) {
            return false;
        }
        std::array<pollfd, 2> waiting{{{fd, POLLIN, 0}, {stopFd, POLLIN, 0}}};
        int ready = ::poll(waiting.data(), waiting.size(), kClientTimeoutMs);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0 || waiting[1].revents != 0) {
            return false;
        }
        std::array<char, 4096> chunk;
        ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        buffer.append(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
        sodium_memzero(chunk.data(), chunk.size());
    }
}

}  // namespace

UapiServer::UapiServer(std::filesystem::path path, UniqueFd listener, UniqueFd stopEvent, Handlers handlers)
    : path_(std::move(path)), listener_(std::move(listener)), stop_(std::move(stopEvent)), handlers_(std::move(handlers)) {}

UapiServer::~UapiServer() {
    stop();
}

Result<std::unique_ptr<UapiServer>> UapiServer::start(const std::filesystem::path& directory,
                                                      std::string_view interface, Handlers handlers) {
    if (auto ready = prepareDirectory(directory); !ready) {
        return fail(ready.error());
    }
    std::filesystem::path path = directory / (std::string(interface) + ".sock");
    std::string text = path.string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (text.size() >= sizeof address.sun_path) {
        return fail("UAPI socket path too long: " + text);
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (listener.get() < 0) {
        return fail(systemError("socket"));
    }
    // Connecting needs write permission, which the daemon's umask keeps from others until chmod.
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return fail(systemError("bind " + text));
    }
    if (::chmod(text.c_str(), 0600) != 0 || ::listen(listener.get(), SOMAXCONN) != 0) {
        auto failure = systemError("listen " + text);
        std::filesystem::remove(path, ignored);
        return fail(failure);
    }
    UniqueFd stopEvent(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (stopEvent.get() < 0) {
        std::filesystem::remove(path, ignored);
        return fail(systemError("eventfd"));
    }
    std::unique_ptr<UapiServer> server(
        new UapiServer(std::move(path), std::move(listener), std::move(stopEvent), std::move(handlers)));
    server->thread_ = std::thread(&UapiServer::serve, server.get());
    return server;
}

void UapiServer::stop() {
    if (!thread_.joinable()) {
        return;
    }
    std::uint64_t one = 1;
    while (::write(stop_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

void UapiServer::serve() {
    for (;;) {
        std::array<pollfd, 2> waiting{{{listener_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}}};
        if (::poll(waiting.data(), waiting.size(), -1) < 0 && errno != EINTR) {
            return;
        }
        if (waiting[1].revents != 0) {
            return;
        }
        UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (client.get() >= 0) {
            serveClient(client.get());
        }
    }
}

// Requests and answers carry keys, so every buffer that held them is wiped (wiped_string.h).
void UapiServer::serveClient(int fd) {
    WipedString buffer;
    WipedString request;
    while (readRequest(fd, stop_.get(), buffer, request)) {
        WipedString answer;
        if (request.view() == "get=1\n") {
            answer = WipedString::adopt(handlers_.get());
            answer.append("errno=0\n\n");
        } else if (request.view().starts_with("set=1\n")) {
            int code = handlers_.set(request.view().substr(6));
            answer.append(fmt::format("errno={}\n\n", code));
        } else {
            return;
        }
        if (!writeAll(fd, stop_.get(), answer.view())) {
            return;
        }
    }
}

}  // namespace quintarel::daemon::linux_backend
