#include "gui/app/platform/udp.h"

#include "common/platform/windows/wide_text.h"
#include "gui/platform/windows/winsock_ready.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// After the socket headers, which it needs.
#include <mswsock.h>

#include <charconv>
#include <cstring>
#include <memory>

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

struct SocketAddress {
    sockaddr_storage storage{};
    int length = 0;
    sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};

Result<SocketAddress> toSocketAddress(const UdpAddress& address) {
    SocketAddress out;
    if (address.family == AddressFamily::ipv4) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(address.port);
        if (::inet_pton(AF_INET, address.ip.c_str(), &v4->sin_addr) != 1) {
            return fail("dirección IPv4 no válida: " + address.ip);
        }
        out.length = sizeof(sockaddr_in);
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(address.port);
        if (::inet_pton(AF_INET6, address.ip.c_str(), &v6->sin6_addr) != 1) {
            return fail("dirección IPv6 no válida: " + address.ip);
        }
        out.length = sizeof(sockaddr_in6);
    }
    return out;
}

UdpAddress fromSocketAddress(const sockaddr_storage& storage) {
    UdpAddress out;
    char text[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        out.port = ntohs(v4->sin_port);
    } else {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
        out.family = AddressFamily::ipv6;
        out.port = ntohs(v6->sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            out.family = AddressFamily::ipv4;
            ::inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof text);
        } else {
            ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        }
    }
    out.ip = text;
    return out;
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

Result<UdpAddress> resolveUdpAddress(std::string_view hostAndPort) {
    auto colon = hostAndPort.rfind(':');
    if (colon == std::string_view::npos) {
        return fail("falta el puerto en la dirección " + std::string(hostAndPort));
    }
    std::string_view host = hostAndPort.substr(0, colon);
    std::string_view portText = hostAndPort.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    unsigned port = 0;
    auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (error != std::errc() || end != portText.data() + portText.size() || port > 65535 || host.empty()) {
        return fail("dirección UDP no válida: " + std::string(hostAndPort));
    }
    std::string hostText(host);
    if (!winsockReady()) {
        return fail("lookup " + hostText + ": Winsock could not be started");
    }
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    ADDRINFOW* raw = nullptr;
    const std::wstring wide = windows::widen(hostText);
    if (int status = ::GetAddrInfoW(wide.c_str(), nullptr, &hints, &raw); status != 0) {
        return fail("lookup " + hostText + ": " + windows::errorText(static_cast<unsigned long>(status)));
    }
    std::unique_ptr<ADDRINFOW, decltype(&::FreeAddrInfoW)> list(raw, ::FreeAddrInfoW);
    const ADDRINFOW* chosen = nullptr;
    for (const ADDRINFOW* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET) {
            chosen = entry;
            break;
        }
        if (chosen == nullptr && entry->ai_family == AF_INET6) {
            chosen = entry;
        }
    }
    if (chosen == nullptr) {
        return fail("lookup " + hostText + ": sin direcciones");
    }
    sockaddr_storage storage{};
    std::memcpy(&storage, chosen->ai_addr, chosen->ai_addrlen);
    UdpAddress address = fromSocketAddress(storage);
    address.port = static_cast<std::uint16_t>(port);
    return address;
}

Result<std::string> localAddressTowards(const UdpAddress& destination) {
    auto target = toSocketAddress(destination);
    if (!target) {
        return fail(target.error());
    }
    auto opened = openSocket(destination.family);
    if (!opened) {
        return fail(opened.error());
    }
    OwnedSocket probe{*opened};
    if (::connect(probe.socket, target->get(), target->length) != 0) {
        return fail(socketError("connect"));
    }
    sockaddr_storage local{};
    int length = sizeof local;
    if (::getsockname(probe.socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return fail(socketError("getsockname"));
    }
    return fromSocketAddress(local).ip;
}

Result<UdpSocket> UdpSocket::bindTo(const UdpAddress& address, std::string_view bindErrorPrefix) {
    auto opened = openSocket(address.family);
    if (!opened) {
        return fail(opened.error());
    }
    UdpSocket socket(static_cast<SocketHandle>(*opened), address.family);
    // Without it, another program could bind the same port with SO_REUSEADDR and take the datagrams.
    const BOOL yes = TRUE;
    ::setsockopt(*opened, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
    // A port-unreachable answer to an earlier datagram would otherwise fail the next receive.
    BOOL reportReset = FALSE;
    DWORD returned = 0;
    ::WSAIoctl(*opened, SIO_UDP_CONNRESET, &reportReset, sizeof reportReset, nullptr, 0, &returned, nullptr, nullptr);
    auto local = toSocketAddress(address);
    if (!local) {
        return fail(local.error());
    }
    if (::bind(*opened, local->get(), local->length) != 0) {
        const int code = ::WSAGetLastError();
        // The text callers and users know from the other systems.
        const std::string reason = code == WSAEADDRINUSE ? "Address already in use"
                                                         : windows::errorText(static_cast<unsigned long>(code));
        return fail(std::string(bindErrorPrefix) + "bind: " + reason);
    }
    return socket;
}

Result<UdpSocket> UdpSocket::bind(AddressFamily family, std::uint16_t port) {
    return bindTo({family, family == AddressFamily::ipv4 ? "0.0.0.0" : "::", port},
                  "listen udp :" + std::to_string(port) + ": ");
}

Result<UdpSocket> UdpSocket::bindLoopback(AddressFamily family, std::uint16_t port) {
    return bindTo({family, family == AddressFamily::ipv4 ? "127.0.0.1" : "::1", port}, "");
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
    return fromSocketAddress(local).port;
}

Status UdpSocket::sendTo(const UdpAddress& to, std::string_view payload) {
    auto target = toSocketAddress(to);
    if (!target) {
        return fail(target.error());
    }
    const int sent = ::sendto(native(fd_), payload.data(), static_cast<int>(payload.size()), 0, target->get(),
                              target->length);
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
    return Datagram{std::move(buffer), fromSocketAddress(from)};
}

}  // namespace quintarel::gui::platform
