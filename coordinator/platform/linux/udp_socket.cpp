#include "coordinator/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace quintarel::coordinator {

namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

std::string errnoText(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

std::optional<sockaddr_storage> toSockaddr(const UdpEndpoint& endpoint, socklen_t& length) {
    sockaddr_storage storage{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    if (inet_pton(AF_INET, endpoint.address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(endpoint.port);
        length = sizeof(sockaddr_in);
        return storage;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET6, endpoint.address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(endpoint.port);
        length = sizeof(sockaddr_in6);
        return storage;
    }
    return std::nullopt;
}

UdpEndpoint fromSockaddr(const sockaddr_storage& storage) {
    char text[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        return {text, ntohs(v4->sin_port)};
    }
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return {text, ntohs(v6->sin6_port)};
}

class LinuxUdpSocket final : public UdpSocket {
public:
    LinuxUdpSocket(FileDescriptor socket, FileDescriptor wake, UdpEndpoint local)
        : socket_(std::move(socket)), wake_(std::move(wake)), local_(std::move(local)) {}

    UdpEndpoint localEndpoint() const override { return local_; }

    Result<std::optional<ReceivedDatagram>> receive(std::span<std::uint8_t> buffer) override {
        for (;;) {
            pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return fail(errnoText("poll"));
            }
            if (fds[1].revents != 0) {
                return std::nullopt;
            }
            sockaddr_storage from{};
            socklen_t fromLength = sizeof from;
            const ssize_t size = ::recvfrom(socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                            reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (size < 0) {
                // A datagram that vanished, or an ICMP error of an earlier send: wait for the next one.
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNREFUSED) {
                    continue;
                }
                return fail(errnoText("recvfrom"));
            }
            return ReceivedDatagram{fromSockaddr(from), static_cast<std::size_t>(size)};
        }
    }

    Status sendTo(const UdpEndpoint& to, std::span<const std::uint8_t> datagram) override {
        socklen_t length = 0;
        const std::optional<sockaddr_storage> address = toSockaddr(to, length);
        if (!address) {
            return fail("dirección no numérica: " + to.address);
        }
        if (::sendto(socket_.get(), datagram.data(), datagram.size(), MSG_DONTWAIT,
                     reinterpret_cast<const sockaddr*>(&*address), length) < 0) {
            return fail(errnoText("sendto"));
        }
        return {};
    }

    void interrupt() override {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
    }

private:
    FileDescriptor socket_;
    FileDescriptor wake_;
    UdpEndpoint local_;
};

}  // namespace

Result<std::unique_ptr<UdpSocket>> openUdpSocket(const UdpEndpoint& bindTo) {
    socklen_t length = 0;
    const std::optional<sockaddr_storage> address = toSockaddr(bindTo, length);
    if (!address) {
        return fail("dirección no numérica: " + bindTo.address);
    }
    FileDescriptor socket(::socket(address->ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) {
        return fail(errnoText("socket"));
    }
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&*address), length) != 0) {
        return fail(errnoText(("bind " + bindTo.text()).c_str()));
    }
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0) {
        return fail(errnoText("getsockname"));
    }
    FileDescriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.valid()) {
        return fail(errnoText("eventfd"));
    }
    return std::make_unique<LinuxUdpSocket>(std::move(socket), std::move(wake), fromSockaddr(bound));
}

}  // namespace quintarel::coordinator
