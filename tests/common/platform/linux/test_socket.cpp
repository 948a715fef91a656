#include "tests/common/platform/test_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace quintarel::testing {

SocketHandle connectClient(std::uint16_t port, const char* source, int receiveBuffer) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    timeval wait{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server);
    return fd;
}

SocketHandle connectClient(const sockaddr_in& server) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server);
    return fd;
}

sockaddr_in ownAddress(SocketHandle socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    return address;
}

void sendBytes(SocketHandle socket, std::string_view bytes) {
    ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

Received receiveSome(SocketHandle socket, std::span<char> buffer, bool wait) {
    const ssize_t got = ::recv(socket, buffer.data(), buffer.size(), wait ? 0 : MSG_DONTWAIT);
    if (got > 0) {
        return {static_cast<std::size_t>(got), ReadEnd::Data};
    }
    if (got == 0) {
        return {0, ReadEnd::Closed};
    }
    return {0, errno == EAGAIN || errno == EWOULDBLOCK ? ReadEnd::Nothing : ReadEnd::Reset};
}

std::uint32_t ownConnectionOwner() {
    return ::geteuid();
}

bool systemNamesConnectionOwners() {
    return true;
}

}  // namespace quintarel::testing
