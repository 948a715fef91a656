#include "common/platform/tcp_socket.h"

#include "common/platform/windows/wide_text.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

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
    sockaddr_storage storage{};
    int length = 0;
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
