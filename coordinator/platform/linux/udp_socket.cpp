#include "coordinator/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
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

bool isV4Mapped(const PeerAddress& peer) {
    static constexpr std::array<std::uint8_t, 12> prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::equal(prefix.begin(), prefix.end(), peer.address.begin());
}

// The form a socket of `family` sends to; false when it cannot reach `peer`.
bool toSockaddr(int family, const PeerAddress& peer, sockaddr_storage& storage, socklen_t& length) {
    storage = {};
    if (family == AF_INET) {
        if (!isV4Mapped(peer)) {
            return false;
        }
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(peer.port);
        std::memcpy(&v4->sin_addr, peer.address.data() + 12, 4);
        length = sizeof(sockaddr_in);
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(peer.port);
    std::memcpy(&v6->sin6_addr, peer.address.data(), 16);
    length = sizeof(sockaddr_in6);
    return true;
}

PeerAddress fromSockaddr(const sockaddr_storage& storage) {
    PeerAddress peer;
    if (storage.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
        peer.address[10] = peer.address[11] = 0xff;
        std::memcpy(peer.address.data() + 12, &v4->sin_addr, 4);
        peer.port = ntohs(v4->sin_port);
        return peer;
    }
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    std::memcpy(peer.address.data(), &v6->sin6_addr, 16);
    peer.port = ntohs(v6->sin6_port);
    return peer;
}

class LinuxUdpSocket final : public UdpSocket {
public:
    LinuxUdpSocket(FileDescriptor socket, int family, FileDescriptor wake, UdpEndpoint local)
        : socket_(std::move(socket)), family_(family), wake_(std::move(wake)), local_(std::move(local)) {}

    UdpEndpoint localEndpoint() const override { return local_; }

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
                slots[kept].from = fromSockaddr(senders[i]);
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
                socklen_t length = 0;
                if (!toSockaddr(family_, datagram.to, targets[count], length)) {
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
    UdpEndpoint local_;
};

Result<std::unique_ptr<UdpSocket>> openOne(const UdpEndpoint& bindTo, bool shared) {
    const std::optional<PeerAddress> peer = peerAddressOf(bindTo);
    if (!peer) {
        return fail("dirección no numérica: " + bindTo.address);
    }
    const int family = bindTo.address.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    sockaddr_storage address{};
    socklen_t length = 0;
    toSockaddr(family, *peer, address, length);
    FileDescriptor socket(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) {
        return fail(errnoText("socket"));
    }
    const int yes = 1;
    if (shared && ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes) != 0) {
        return fail(errnoText("SO_REUSEPORT"));
    }
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        return fail(errnoText("bind " + bindTo.text()));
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
    return std::make_unique<LinuxUdpSocket>(std::move(socket), family, std::move(wake),
                                            endpointOf(fromSockaddr(bound)));
}

}  // namespace

Result<std::vector<std::unique_ptr<UdpSocket>>> openUdpSockets(const UdpEndpoint& bindTo, std::size_t count) {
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
    UdpEndpoint shared = bindTo;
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
