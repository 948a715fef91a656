#include "common/platform/tcp_socket.h"

#include "common/platform/socket_address.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quintarel {

namespace {

std::string lastError(const char* step) {
    return std::string(step) + ": " + std::strerror(errno);
}

}  // namespace

Result<SocketHandle> openTcpListener(const std::string& address, std::uint16_t port, int backlog) {
    const std::optional<IpAddress> ip = parseIpAddress(address);
    if (!ip) {
        return fail("invalid address '" + address + "'");
    }
    sockaddr_storage storage{};
    const auto length = static_cast<socklen_t>(socketAddressOf(Endpoint{*ip, port}, storage));
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return fail(lastError("socket"));
    }
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
        std::string error = lastError("bind");
        ::close(fd);
        return fail(std::move(error));
    }
    if (::listen(fd, backlog) != 0) {
        std::string error = lastError("listen");
        ::close(fd);
        return fail(std::move(error));
    }
    return fd;
}

void closeSocket(SocketHandle socket) {
    ::close(socket);
}

Result<std::uint16_t> listenerPort(SocketHandle socket) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        return fail(lastError("getsockname"));
    }
    return endpointOf(storage).port;
}

std::vector<SocketHandle> closedByPeer(std::span<const SocketHandle> sockets) {
    std::vector<pollfd> polled;
    polled.reserve(sockets.size());
    for (int socket : sockets) {
        polled.push_back(pollfd{socket, POLLRDHUP, 0});
    }
    std::vector<SocketHandle> closed;
    if (polled.empty() || ::poll(polled.data(), polled.size(), 0) <= 0) {
        return closed;
    }
    for (const pollfd& entry : polled) {
        if ((entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
            closed.push_back(entry.fd);
        }
    }
    return closed;
}

void shutdownConnection(SocketHandle socket) {
    ::shutdown(socket, SHUT_RDWR);
}

}  // namespace quintarel
