#include "gui/app/platform/udp.h"

#include "common/platform/socket_address.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quintarel::gui::platform {
namespace {

std::string errnoText(int error) {
    return std::strerror(error);
}

int domainOf(AddressFamily family) {
    return family == AddressFamily::ipv4 ? AF_INET : AF_INET6;
}

}  // namespace

Result<std::string> localAddressTowards(const Endpoint& destination) {
    sockaddr_storage target{};
    const auto targetLength = static_cast<socklen_t>(socketAddressOf(destination, target));
    int fd = ::socket(domainOf(familyOf(destination)), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return fail("socket: " + errnoText(errno));
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), targetLength) != 0) {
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
    return formatIpAddress(unmapped(endpointOf(local)).address);
}

Result<UdpSocket> UdpSocket::bindTo(const Endpoint& address, std::string_view bindErrorPrefix) {
    int fd = ::socket(domainOf(familyOf(address)), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return fail("socket: " + errnoText(errno));
    }
    UdpSocket socket(fd, familyOf(address));
    sockaddr_storage native{};
    const auto length = static_cast<socklen_t>(socketAddressOf(address, native));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&native), length) != 0) {
        return fail(std::string(bindErrorPrefix) + "bind: " + errnoText(errno));
    }
    return socket;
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
    return endpointOf(local).port;
}

Status UdpSocket::sendTo(const Endpoint& to, std::string_view payload) {
    sockaddr_storage target{};
    const auto length = static_cast<socklen_t>(socketAddressOf(to, target));
    ssize_t sent =
        ::sendto(fd_, payload.data(), payload.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&target), length);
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
    return Datagram{std::move(buffer), unmapped(endpointOf(from))};
}

}  // namespace quintarel::gui::platform
