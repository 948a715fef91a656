#include "common/platform/tcp_socket.h"

#include "common/platform/socket_address.h"
#include "common/platform/windows/wide_text.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace quintarel {

namespace {

std::string lastError(const char* step) {
    const int code = ::WSAGetLastError();
    // The text the Linux build gives for the failure that callers and users look for.
    if (code == WSAEADDRINUSE) {
        return std::string(step) + ": Address already in use";
    }
    return std::string(step) + ": " + windows::errorText(static_cast<unsigned long>(code));
}

// Winsock counts its users: each listener's opening takes one more, never given back, so that the
// sockets of the process stay usable whoever else starts and ends Winsock.
bool startWinsock() {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

}  // namespace

Result<SocketHandle> openTcpListener(const std::string& address, std::uint16_t port, int backlog) {
    if (!startWinsock()) {
        return fail(lastError("WSAStartup"));
    }
    const std::optional<IpAddress> ip = parseIpAddress(address);
    if (!ip) {
        return fail("invalid address '" + address + "'");
    }
    sockaddr_storage storage{};
    const int length = socketAddressOf(Endpoint{*ip, port}, storage);
    const SOCKET socket = ::WSASocketW(storage.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                       WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET) {
        return fail(lastError("socket"));
    }
    // Without it, another program could bind the same port with SO_REUSEADDR and take connections.
    const BOOL yes = TRUE;
    ::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
    u_long nonBlocking = 1;
    if (::ioctlsocket(socket, FIONBIO, &nonBlocking) != 0) {
        std::string error = lastError("ioctlsocket");
        ::closesocket(socket);
        return fail(std::move(error));
    }
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
        std::string error = lastError("bind");
        ::closesocket(socket);
        return fail(std::move(error));
    }
    if (::listen(socket, backlog) != 0) {
        std::string error = lastError("listen");
        ::closesocket(socket);
        return fail(std::move(error));
    }
    return static_cast<SocketHandle>(socket);
}

void closeSocket(SocketHandle socket) {
    ::closesocket(static_cast<SOCKET>(socket));
}

Result<std::uint16_t> listenerPort(SocketHandle socket) {
    sockaddr_storage storage{};
    int length = sizeof storage;
    if (::getsockname(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        return fail(lastError("getsockname"));
    }
    return endpointOf(storage).port;
}

std::vector<SocketHandle> closedByPeer(std::span<const SocketHandle> sockets) {
    std::vector<WSAPOLLFD> polled;
    polled.reserve(sockets.size());
    for (SocketHandle socket : sockets) {
        polled.push_back(WSAPOLLFD{static_cast<SOCKET>(socket), POLLRDNORM, 0});
    }
    std::vector<SocketHandle> closed;
    if (polled.empty() || ::WSAPoll(polled.data(), static_cast<ULONG>(polled.size()), 0) <= 0) {
        return closed;
    }
    for (const WSAPOLLFD& entry : polled) {
        if ((entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            closed.push_back(static_cast<SocketHandle>(entry.fd));
            continue;
        }
        if ((entry.revents & POLLRDNORM) == 0) {
            continue;
        }
        // Readable: either the peer's end of stream (nothing to peek) or bytes it sent after its request.
        char byte = 0;
        const int got = ::recv(entry.fd, &byte, 1, MSG_PEEK);
        if (got == 0 || (got < 0 && ::WSAGetLastError() != WSAEWOULDBLOCK)) {
            closed.push_back(static_cast<SocketHandle>(entry.fd));
        }
    }
    return closed;
}

void shutdownConnection(SocketHandle socket) {
    ::shutdown(static_cast<SOCKET>(socket), SD_BOTH);
}

}  // namespace quintarel
