#include "gui/app/platform/udp.h"

#include "common/platform/socket_address.h"
#include "common/platform/windows/wide_text.h"
#include "gui/platform/windows/winsock_ready.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// After the socket headers, which it needs.
#include <mswsock.h>

#include <string>

namespace quintarel::gui::platform {
namespace {

std::string socketError(const char* step) {
    return std::string(step) + ": " + windows::errorText(static_cast<unsigned long>(::WSAGetLastError()));
}

int domainOf(AddressFamily family) {
    return family == AddressFamily::ipv4 ? AF_INET : AF_INET6;
}

SOCKET native(SocketHandle socket) {
    return static_cast<SOCKET>(socket);
}

// A socket that no child process inherits, closed unless released.
struct OwnedSocket {
    SOCKET socket = INVALID_SOCKET;
    ~OwnedSocket() {
        if (socket != INVALID_SOCKET) {
            ::closesocket(socket);
        }
    }
};

Result<SOCKET> openSocket(AddressFamily family) {
    if (!winsockReady()) {
        return fail("WSAStartup: Winsock could not be started");
    }
    SOCKET socket = ::WSASocketW(domainOf(family), SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET) {
        return fail(socketError("socket"));
    }
    return socket;
}

}  // namespace

Result<std::string> localAddressTowards(const Endpoint& destination) {
    sockaddr_storage target{};
    const int targetLength = socketAddressOf(destination, target);
    auto opened = openSocket(familyOf(destination));
    if (!opened) {
        return fail(opened.error());
    }
    OwnedSocket probe{*opened};
    if (::connect(probe.socket, reinterpret_cast<const sockaddr*>(&target), targetLength) != 0) {
        return fail(socketError("connect"));
    }
    sockaddr_storage local{};
    int length = sizeof local;
    if (::getsockname(probe.socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return fail(socketError("getsockname"));
    }
    return formatIpAddress(unmapped(endpointOf(local)).address);
}

Result<UdpSocket> UdpSocket::bindTo(const Endpoint& address, std::string_view bindErrorPrefix) {
    auto opened = openSocket(familyOf(address));
    if (!opened) {
        return fail(opened.error());
    }
    UdpSocket socket(static_cast<SocketHandle>(*opened), familyOf(address));
    // Without it, another program could bind the same port with SO_REUSEADDR and take the datagrams.
    const BOOL yes = TRUE;
    ::setsockopt(*opened, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
    // A port-unreachable answer to an earlier datagram would otherwise fail the next receive.
    BOOL reportReset = FALSE;
    DWORD returned = 0;
    ::WSAIoctl(*opened, SIO_UDP_CONNRESET, &reportReset, sizeof reportReset, nullptr, 0, &returned, nullptr, nullptr);
    sockaddr_storage local{};
    const int length = socketAddressOf(address, local);
    if (::bind(*opened, reinterpret_cast<const sockaddr*>(&local), length) != 0) {
        const int code = ::WSAGetLastError();
        // The text callers and users know from the other systems.
        const std::string reason = code == WSAEADDRINUSE ? "Address already in use"
                                                         : windows::errorText(static_cast<unsigned long>(code));
        return fail(std::string(bindErrorPrefix) + "bind: " + reason);
    }
    return socket;
}

UdpSocket::UdpSocket(UdpSocket&& other) noexcept : fd_(other.fd_), family_(other.family_) {
    other.fd_ = kNoSocket;
}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        family_ = other.family_;
        other.fd_ = kNoSocket;
    }
    return *this;
}

UdpSocket::~UdpSocket() {
    close();
}

void UdpSocket::close() {
    if (fd_ != kNoSocket) {
        ::closesocket(native(fd_));
        fd_ = kNoSocket;
    }
}

Result<std::uint16_t> UdpSocket::localPort() const {
    sockaddr_storage local{};
    int length = sizeof local;
    if (::getsockname(native(fd_), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return fail(socketError("getsockname"));
    }
    return endpointOf(local).port;
}

Status UdpSocket::sendTo(const Endpoint& to, std::string_view payload) {
    sockaddr_storage target{};
    const int length = socketAddressOf(to, target);
    const int sent = ::sendto(native(fd_), payload.data(), static_cast<int>(payload.size()), 0,
                              reinterpret_cast<const sockaddr*>(&target), length);
    if (sent == SOCKET_ERROR) {
        return fail(socketError("sendto"));
    }
    return {};
}

Result<Datagram> UdpSocket::receive(std::chrono::milliseconds timeout) {
    WSAPOLLFD waiter{};
    waiter.fd = native(fd_);
    waiter.events = POLLRDNORM;
    const int ready = ::WSAPoll(&waiter, 1, static_cast<INT>(timeout.count()));
    if (ready == SOCKET_ERROR) {
        return fail(socketError("poll"));
    }
    if (ready == 0) {
        return fail("sin datagrama dentro del plazo");
    }
    std::string buffer(65536, '\0');
    sockaddr_storage from{};
    int length = sizeof from;
    const int received = ::recvfrom(native(fd_), buffer.data(), static_cast<int>(buffer.size()), 0,
                                    reinterpret_cast<sockaddr*>(&from), &length);
    if (received == SOCKET_ERROR) {
        return fail(socketError("recvfrom"));
    }
    buffer.resize(static_cast<std::size_t>(received));
    return Datagram{std::move(buffer), unmapped(endpointOf(from))};
}

}  // namespace quintarel::gui::platform
