#include "coordinator/udp_socket.h"

#include "common/logger.h"
#include "common/platform/socket_address.h"

#include <netinet/in.h>
#include <netinet/udp.h>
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

// Messages handed to the kernel per call; more buys nothing measurable and costs stack.
constexpr std::size_t kBatch = 32;

// What one segmented send may carry: the kernel's limits on the segments of one call and on one UDP
// payload (IPv4's, the smaller).
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxSegmentedBytes = 65507;

// Room for what the kernel attaches to a received datagram: the drop count of SO_RXQ_OVFL, and the
// segment size of a coalesced train.
struct ReceiveNotices {
    alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(std::uint32_t)) + CMSG_SPACE(sizeof(int))];
};

// The segment size of a segmented send.
struct SegmentNotice {
    alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(std::uint16_t))];
};

// How many datagrams from the front of `datagrams` may leave as one segmented send: one size, the
// last possibly shorter, one destination, within the kernel's limits.
std::size_t trainLength(std::span<const OutgoingDatagram> datagrams) {
    const std::size_t size = datagrams.front().data.size();
    if (size == 0) {
        return 1;
    }
    std::size_t count = 1;
    std::size_t bytes = size;
    while (count < datagrams.size() && count < kMaxSegments) {
        const OutgoingDatagram& next = datagrams[count];
        if (next.to != datagrams.front().to || next.data.size() > size || next.data.empty() ||
            bytes + next.data.size() > kMaxSegmentedBytes) {
            break;
        }
        bytes += next.data.size();
        ++count;
        if (next.data.size() < size) {
            break;
        }
    }
    return count;
}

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
        std::array<ReceiveNotices, kBatch> notices{};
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
                const std::size_t segmentSize = readNotices(messages[i].msg_hdr);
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
                slots[kept].segmentSize = segmentSize < messages[i].msg_len ? segmentSize : 0;
                ++kept;
            }
            if (kept > 0) {
                return kept;
            }
        }
    }

    void send(std::span<const OutgoingDatagram> datagrams) override {
        // Datagrams at the front that go one by one: a train the kernel refused.
        std::size_t singlesFirst = 0;
        while (!datagrams.empty()) {
            const std::size_t singles = std::exchange(singlesFirst, 0);
            std::array<mmsghdr, kBatch> messages{};
            std::array<iovec, kBatch * kMaxSegments> vectors{};
            std::array<sockaddr_storage, kBatch> targets{};
            std::array<SegmentNotice, kBatch> notices{};
            // Where each message's datagrams start in `datagrams`.
            std::array<std::size_t, kBatch> starts{};
            std::size_t count = 0;
            std::size_t taken = 0;
            std::size_t vectorCount = 0;
            while (taken < datagrams.size() && count < kBatch) {
                const OutgoingDatagram& first = datagrams[taken];
                const socklen_t length = toSockaddr(family_, first.to, targets[count]);
                if (length == 0) {
                    ++taken;
                    continue;
                }
                const std::size_t train = segmenting_ && taken >= singles ? trainLength(datagrams.subspan(taken)) : 1;
                msghdr& header = messages[count].msg_hdr;
                header.msg_name = &targets[count];
                header.msg_namelen = length;
                header.msg_iov = &vectors[vectorCount];
                header.msg_iovlen = train;
                for (std::size_t i = 0; i < train; ++i) {
                    const auto data = datagrams[taken + i].data;
                    vectors[vectorCount++] = {const_cast<std::uint8_t*>(data.data()), data.size()};
                }
                if (train > 1) {
                    header.msg_control = notices[count].bytes;
                    header.msg_controllen = sizeof notices[count].bytes;
                    cmsghdr* notice = CMSG_FIRSTHDR(&header);
                    notice->cmsg_level = SOL_UDP;
                    notice->cmsg_type = UDP_SEGMENT;
                    notice->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
                    const auto segment = static_cast<std::uint16_t>(first.data.size());
                    std::memcpy(CMSG_DATA(notice), &segment, sizeof segment);
                }
                starts[count++] = taken;
                taken += train;
            }
            std::size_t sent = 0;
            while (sent < count) {
                const int result = ::sendmmsg(socket_.get(), messages.data() + sent,
                                              static_cast<unsigned>(count - sent), MSG_DONTWAIT);
                if (result < 0 && errno == EINTR) {
                    continue;
                }
                // A segmented send refused: by a device without checksum offload (EIO), and then every
                // datagram leaves on its own from now on; for segments beyond the path's MTU or by a
                // kernel without segmentation (EINVAL), and then this train does.
                if (result < 0 && (errno == EIO || errno == EINVAL) && messages[sent].msg_hdr.msg_controllen != 0) {
                    segmenting_ = segmenting_ && errno != EIO;
                    singlesFirst = messages[sent].msg_hdr.msg_iovlen;
                    taken = starts[sent];
                    break;
                }
                // The first message that failed is lost; the rest still go.
                sent += result > 0 ? static_cast<std::size_t>(result) : 1;
            }
            datagrams = datagrams.subspan(taken);
        }
    }

    void interrupt() override {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
    }

private:
    // Notes the kernel's count of the socket's drops, which SO_RXQ_OVFL attaches to a datagram
    // received after one (32 bits, wrapping); the segment size of a coalesced train, 0 for a single
    // datagram.
    std::size_t readNotices(const msghdr& message) {
        std::size_t segmentSize = 0;
        for (const cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr;
             c = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(c))) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
                std::uint32_t count = 0;
                std::memcpy(&count, CMSG_DATA(c), sizeof count);
                const std::uint32_t seen = lastDropCount_;
                dropped_.fetch_add(static_cast<std::uint32_t>(count - seen), std::memory_order_relaxed);
                lastDropCount_ = count;
            } else if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                int size = 0;
                std::memcpy(&size, CMSG_DATA(c), sizeof size);
                segmentSize = size > 0 ? static_cast<std::size_t>(size) : 0;
            }
        }
        return segmentSize;
    }

    FileDescriptor socket_;
    int family_;
    FileDescriptor wake_;
    Endpoint local_;
    // Only the socket's receiving thread, which also sends, uses these.
    std::uint32_t lastDropCount_ = 0;
    bool segmenting_ = true;
    std::atomic<std::uint64_t> dropped_{0};
};

// Asks for the relay's buffers, for drop counts and for coalesced trains; the receive buffer the
// system granted.
Result<int> tune(int fd) {
    const int yes = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &yes, sizeof yes) != 0) {
        return fail(errnoText("SO_RXQ_OVFL"));
    }
    // Trains coalesced on receive; a kernel without it hands every datagram on its own, as before.
    [[maybe_unused]] const int coalescing = ::setsockopt(fd, SOL_UDP, UDP_GRO, &yes, sizeof yes);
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
