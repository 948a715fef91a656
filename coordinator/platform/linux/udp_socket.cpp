#include "coordinator/udp_socket.h"

#include "common/platform/socket_address.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace quintarel::coordinator {

namespace {

// Datagrams handed to the kernel per call; more buys nothing measurable and costs stack.
constexpr std::size_t kBatch = 32;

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

std::string errnoText(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// The form a socket of `family` sends to, IPv4 endpoints IPv4-mapped from an IPv6 socket; 0 when the
// socket cannot reach `to`.
socklen_t toSockaddr(int family, const Endpoint& to, sockaddr_storage& storage) {
    if (family == AF_INET && to.address.v6) {
        return 0;
    }
    const Endpoint target{family == AF_INET6 ? v4Mapped(to.address) : to.address, to.port};
    return static_cast<socklen_t>(socketAddressOf(target, storage));
}

class LinuxUdpSocket final : public UdpSocket {
public:
    LinuxUdpSocket(FileDescriptor socket, int family, FileDescriptor wake, Endpoint local)
        : socket_(std::move(socket)), family_(family), wake_(std::move(wake)), local_(std::move(local)) {}

    Endpoint localEndpoint() const override { return local_; }

    Result<std::size_t> receive(std::span<ReceiveSlot> slots) override {
        const std::size_t wanted = std::min(slots.size(), kBatch);
        std::array<mmsghdr, kBatch> messages{};
        std::array<iovec, kBatch> vectors{};
        std::array<sockaddr_storage, kBatch> senders{};
        for (;;) {
            pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return fail(errnoText("poll"));
            }
            if (fds[1].revents != 0) {
                return 0;
            }
            for (std::size_t i = 0; i < wanted; ++i) {
                vectors[i] = {slots[i].buffer.data(), slots[i].buffer.size()};
                messages[i] = {};
                messages[i].msg_hdr.msg_name = &senders[i];
                messages[i].msg_hdr.msg_namelen = sizeof senders[i];
                messages[i].msg_hdr.msg_iov = &vectors[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            const int received = ::recvmmsg(socket_.get(), messages.data(), static_cast<unsigned>(wanted),
                                            MSG_DONTWAIT, nullptr);
            if (received < 0) {
                // A datagram that vanished, or an ICMP error of an earlier send: wait for the next one.
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNREFUSED) {
                    continue;
                }
                return fail(errnoText("recvmmsg"));
            }
            std::size_t kept = 0;
            for (std::size_t i = 0; i < static_cast<std::size_t>(received); ++i) {
                if ((messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) {
                    continue;
                }
                if (kept != i) {
                    std::memcpy(slots[kept].buffer.data(), slots[i].buffer.data(), messages[i].msg_len);
                }
                // An IPv4 sender comes to an IPv6 socket IPv4-mapped; held as IPv4, a member has one
                // endpoint whichever socket heard it.
                slots[kept].from = unmapped(endpointOf(senders[i]));
                slots[kept].size = messages[i].msg_len;
                ++kept;
            }
            if (kept > 0) {
                return kept;
            }
        }
    }

    void send(std::span<const OutgoingDatagram> datagrams) override {
        while (!datagrams.empty()) {
            std::array<mmsghdr, kBatch> messages{};
            std::array<iovec, kBatch> vectors{};
            std::array<sockaddr_storage, kBatch> targets{};
            std::size_t count = 0;
            std::size_t taken = 0;
            for (; taken < datagrams.size() && count < kBatch; ++taken) {
                const OutgoingDatagram& datagram = datagrams[taken];
                const socklen_t length = toSockaddr(family_, datagram.to, targets[count]);
                if (length == 0) {
                    continue;
                }
                vectors[count] = {const_cast<std::uint8_t*>(datagram.data.data()), datagram.data.size()};
                messages[count].msg_hdr.msg_name = &targets[count];
                messages[count].msg_hdr.msg_namelen = length;
                messages[count].msg_hdr.msg_iov = &vectors[count];
                messages[count].msg_hdr.msg_iovlen = 1;
                ++count;
            }
            datagrams = datagrams.subspan(taken);
            std::size_t sent = 0;
            while (sent < count) {
                const int result = ::sendmmsg(socket_.get(), messages.data() + sent,
                                              static_cast<unsigned>(count - sent), MSG_DONTWAIT);
                if (result < 0 && errno == EINTR) {
                    continue;
                }
                // The first datagram that failed is lost; the rest still go.
                sent += result > 0 ? static_cast<std::size_t>(result) : 1;
            }
        }
    }

    void interrupt() override {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
    }

private:
    FileDescriptor socket_;
    int family_;
    FileDescriptor wake_;
    Endpoint local_;
};

Result<std::unique_ptr<UdpSocket>> openOne(const Endpoint& bindTo, bool shared) {
    const int family = bindTo.address.v6 ? AF_INET6 : AF_INET;
    sockaddr_storage address{};
    const auto length = static_cast<socklen_t>(socketAddressOf(bindTo, address));
    FileDescriptor socket(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) {
        return fail(errnoText("socket"));
    }
    const int yes = 1;
    if (shared && ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes) != 0) {
        return fail(errnoText("SO_REUSEPORT"));
    }
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        return fail(errnoText("bind " + formatEndpoint(bindTo)));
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
    return std::make_unique<LinuxUdpSocket>(std::move(socket), family, std::move(wake), unmapped(endpointOf(bound)));
}

}  // namespace

Result<std::vector<std::unique_ptr<UdpSocket>>> openUdpSockets(const Endpoint& bindTo, std::size_t count) {
    // A port another program holds is refused, not shared: a socket without SO_REUSEPORT claims it
    // first, and hands its port over to the shared ones.
    Result<std::unique_ptr<UdpSocket>> first = openOne(bindTo, false);
    if (!first) {
        return fail(first.error());
    }
    std::vector<std::unique_ptr<UdpSocket>> sockets;
    if (count <= 1) {
        sockets.push_back(std::move(*first));
        return sockets;
    }
    Endpoint shared = bindTo;
    shared.port = (*first)->localEndpoint().port;
    first->reset();
    for (std::size_t i = 0; i < count; ++i) {
        Result<std::unique_ptr<UdpSocket>> socket = openOne(shared, true);
        if (!socket) {
            return fail(socket.error());
        }
        sockets.push_back(std::move(*socket));
    }
    return sockets;
}

}  // namespace quintarel::coordinator
