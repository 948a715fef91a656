#include "gui/app/platform/udp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

namespace quintarel::gui::platform {
namespace {

std::string errnoText(int error) {
    return std::strerror(error);
}

int domainOf(AddressFamily family) {
    return family == AddressFamily::ipv4 ? AF_INET : AF_INET6;
}

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};

Result<SocketAddress> toSocketAddress(const UdpAddress& address) {
    SocketAddress out;
    if (address.family == AddressFamily::ipv4) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(address.port);
        if (inet_pton(AF_INET, address.ip.c_str(), &v4->sin_addr) != 1) {
            return fail("dirección IPv4 no válida: " + address.ip);
        }
        out.length = sizeof(sockaddr_in);
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(address.port);
        if (inet_pton(AF_INET6, address.ip.c_str(), &v6->sin6_addr) != 1) {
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
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        out.port = ntohs(v4->sin_port);
    } else {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
        out.family = AddressFamily::ipv6;
        out.port = ntohs(v6->sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            out.family = AddressFamily::ipv4;
            inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof text);
        } else {
            inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        }
    }
    out.ip = text;
    return out;
}

struct AddrinfoDeleter {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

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

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* raw = nullptr;
    std::string hostText(host);
    int status = getaddrinfo(hostText.c_str(), nullptr, &hints, &raw);
    if (status != 0) {
        return fail("lookup " + hostText + ": " + gai_strerror(status));
    }
    std::unique_ptr<addrinfo, AddrinfoDeleter> list(raw);
    const addrinfo* chosen = nullptr;
    for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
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
    int fd = ::socket(domainOf(destination.family), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return fail("socket: " + errnoText(errno));
    }
    if (::connect(fd, target->get(), target->length) != 0) {
        int error = errno;
        ::close(fd);
        return fail("connect: " + errnoText(error));
    }
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    int nameStatus = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    int error = errno;
    ::close(fd);
    if (nameStatus != 0) {
        return fail("getsockname: " + errnoText(error));
    }
    return fromSocketAddress(local).ip;
}

Result<UdpSocket> UdpSocket::bindTo(const UdpAddress& address, std::string_view bindErrorPrefix) {
    int fd = ::socket(domainOf(address.family), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return fail("socket: " + errnoText(errno));
    }
    UdpSocket socket(fd, address.family);
    auto native = toSocketAddress(address);
    if (::bind(fd, native->get(), native->length) != 0) {
        return fail(std::string(bindErrorPrefix) + "bind: " + errnoText(errno));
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
    other.fd_ = -1;
}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        family_ = other.family_;
        other.fd_ = -1;
    }
    return *this;
}

UdpSocket::~UdpSocket() {
    close();
}

void UdpSocket::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

Result<std::uint16_t> UdpSocket::localPort() const {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return fail("getsockname: " + errnoText(errno));
    }
    return fromSocketAddress(local).port;
}

Status UdpSocket::sendTo(const UdpAddress& to, std::string_view payload) {
    auto target = toSocketAddress(to);
    if (!target) {
        return fail(target.error());
    }
    ssize_t sent = ::sendto(fd_, payload.data(), payload.size(), MSG_NOSIGNAL, target->get(), target->length);
    if (sent < 0) {
        return fail("sendto: " + errnoText(errno));
    }
    return {};
}

Result<Datagram> UdpSocket::receive(std::chrono::milliseconds timeout) {
    pollfd waiter{fd_, POLLIN, 0};
    int ready = ::poll(&waiter, 1, static_cast<int>(timeout.count()));
    if (ready < 0) {
        return fail("poll: " + errnoText(errno));
    }
    if (ready == 0) {
        return fail("sin datagrama dentro del plazo");
    }
    std::string buffer(65536, '\0');
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    ssize_t received = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (received < 0) {
        return fail("recvfrom: " + errnoText(errno));
    }
    buffer.resize(static_cast<std::size_t>(received));
    return Datagram{std::move(buffer), fromSocketAddress(from)};
}

}  // namespace quintarel::gui::platform
