#include "common/platform/tcp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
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
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof *v6;
    } else {
        return fail("invalid address '" + address + "'");
    }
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
    if (storage.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
    }
    return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
}

std::string numericAddress(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address == nullptr) {
        return {};
    }
    if (address->sa_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    } else if (address->sa_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
    }
    return text;
}

std::string addressBlock(const sockaddr* address) {
    if (address == nullptr || address->sa_family != AF_INET6) {
        return numericAddress(address);
    }
    in6_addr bytes = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&bytes)) {
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &bytes.s6_addr[12], text, sizeof text);
        return text;
    }
    std::memset(&bytes.s6_addr[8], 0, 8);
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &bytes, text, sizeof text);
    return std::string(text) + "/64";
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
