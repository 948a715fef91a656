#include "coordinator/udp_socket.h"

#include "common/logger.h"
#include "common/platform/socket_address.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace quintarel::coordinator {

namespace {

// Datagrams handed to the kernel per call; more buys nothing measurable and costs stack.
constexpr std::size_t kBatch = 32;

// Room for the drop count SO_RXQ_OVFL attaches to a received datagram.
struct DropNotice {
    alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(std::uint32_t))];
};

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

    SocketHandle handle() const override { return socket_.get(); }

    std::uint64_t dropped() const override { return dropped_.load(std::memory_order_relaxed); }

    Result<std::size_t> receive(std::span<ReceiveSlot> slots) override {
        const std::size_t wanted = std::min(slots.size(), kBatch);
        std::array<mmsghdr, kBatch> messages{};
        std::array<iovec, kBatch> vectors{};
        std::array<sockaddr_storage, kBatch> senders{};
        std::array<DropNotice, kBatch> notices{};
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
                messages[i].msg_hdr.msg_control = notices[i].bytes;
                messages[i].msg_hdr.msg_controllen = sizeof notices[i].bytes;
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
                noteDrops(messages[i].msg_hdr);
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
    // The kernel's count of the socket's drops, which SO_RXQ_OVFL attaches to a datagram received
    // after one (32 bits, wrapping).
    void noteDrops(const msghdr& message) {
        for (const cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr;
             c = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(c))) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
                std::uint32_t count = 0;
                std::memcpy(&count, CMSG_DATA(c), sizeof count);
                const std::uint32_t seen = lastDropCount_;
                dropped_.fetch_add(static_cast<std::uint32_t>(count - seen), std::memory_order_relaxed);
                lastDropCount_ = count;
            }
        }
    }

    FileDescriptor socket_;
    int family_;
    FileDescriptor wake_;
    Endpoint local_;
    // Only the socket's receiving thread writes these.
    std::uint32_t lastDropCount_ = 0;
    std::atomic<std::uint64_t> dropped_{0};
};

// Asks for the relay's buffers and for drop counts; the receive buffer the system granted.
Result<int> tune(int fd) {
    const int yes = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &yes, sizeof yes) != 0) {
        return fail(errnoText("SO_RXQ_OVFL"));
    }
    for (const int option : {SO_RCVBUF, SO_SNDBUF}) {
        if (::setsockopt(fd, SOL_SOCKET, option, &kRelayBufferBytes, sizeof kRelayBufferBytes) != 0) {
            return fail(errnoText(option == SO_RCVBUF ? "SO_RCVBUF" : "SO_SNDBUF"));
        }
    }
    int granted = 0;
    socklen_t length = sizeof granted;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length) != 0) {
        return fail(errnoText("SO_RCVBUF"));
    }
    // The kernel doubles what it grants, for its own bookkeeping.
    return granted / 2;
}

void warnWhenCapped(int granted) {
    if (granted < kRelayBufferBytes) {
        logf(
            "[WARN] [RELAY] El sistema da al relay un búfer de recepción de {} KiB de los {} KiB pedidos: "
            "con net.core.rmem_max={} (sysctl) caben los datagramas de la pausa de un reinicio",
            granted / 1024, kRelayBufferBytes / 1024, kRelayBufferBytes);
    }
}

// Wraps a bound socket for the relay; the socket is owned from then on.
Result<std::unique_ptr<LinuxUdpSocket>> wrap(FileDescriptor socket, int& granted) {
    Result<int> buffer = tune(socket.get());
    if (!buffer) {
        return fail(buffer.error());
    }
    granted = std::min(granted, *buffer);
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0) {
        return fail(errnoText("getsockname"));
    }
    FileDescriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.valid()) {
        return fail(errnoText("eventfd"));
    }
    const int family = bound.ss_family;
    return std::make_unique<LinuxUdpSocket>(std::move(socket), family, std::move(wake), unmapped(endpointOf(bound)));
}

Result<std::unique_ptr<LinuxUdpSocket>> openOne(const Endpoint& bindTo, bool shared, int& granted) {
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
    return wrap(std::move(socket), granted);
}

}  // namespace

Result<std::vector<std::unique_ptr<UdpSocket>>> openUdpSockets(const Endpoint& bindTo, std::size_t count) {
    int granted = kRelayBufferBytes;
    // A port another program holds is refused, not shared: a socket without SO_REUSEPORT claims it
    // first, and hands its port over to the shared ones.
    Result<std::unique_ptr<LinuxUdpSocket>> first = openOne(bindTo, false, granted);
    if (!first) {
        return fail(first.error());
    }
    std::vector<std::unique_ptr<UdpSocket>> sockets;
    if (count <= 1) {
        sockets.push_back(std::move(*first));
        warnWhenCapped(granted);
        return sockets;
    }
    Endpoint shared = bindTo;
    shared.port = (*first)->localEndpoint().port;
    first->reset();
    for (std::size_t i = 0; i < count; ++i) {
        Result<std::unique_ptr<LinuxUdpSocket>> socket = openOne(shared, true, granted);
        if (!socket) {
            return fail(socket.error());
        }
        sockets.push_back(std::move(*socket));
    }
    warnWhenCapped(granted);
    return sockets;
}

Result<std::vector<std::unique_ptr<UdpSocket>>> adoptUdpSockets(std::span<const SocketHandle> handles) {
    std::vector<FileDescriptor> owned;
    for (const SocketHandle handle : handles) {
        owned.emplace_back(handle);
    }
    int granted = kRelayBufferBytes;
    std::vector<std::unique_ptr<UdpSocket>> sockets;
    for (FileDescriptor& socket : owned) {
        Result<std::unique_ptr<LinuxUdpSocket>> adopted = wrap(std::move(socket), granted);
        if (!adopted) {
            return fail(adopted.error());
        }
        sockets.push_back(std::move(*adopted));
    }
    warnWhenCapped(granted);
    return sockets;
}

}  // namespace quintarel::coordinator
