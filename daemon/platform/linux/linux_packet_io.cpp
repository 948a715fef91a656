#include "daemon/platform/linux/linux_packet_io.h"

#include "common/logger.h"
#include "common/platform/socket_address.h"
#include "daemon/platform/linux/tun_offload.h"
#include "daemon/platform/linux/udp_batching.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace quintarel::daemon::linux_backend {
namespace {

using wireguard::Datagram;
using wireguard::IoError;
using wireguard::IoResult;
using wireguard::ReceivedDatagram;

constexpr std::size_t kBatch = 32;
// Packets taken from the adapter per pass: at 100,000 small packets a second the reader must not
// fall behind the adapter's queue between two passes.
constexpr std::size_t kTunBatch = 128;
// A datagram of a peer whose tunnel MTU is as large as a jumbo frame allows, or a train of
// datagrams the kernel coalesced (UDP_GRO), at most 64 KiB.
constexpr std::size_t kDatagramSlot = 65536;
// A large packet of the adapter with its virtio header.
constexpr std::size_t kTunBuffer = 65536 + VirtioHeader::kSize;
// Sending: room for bursts of a few milliseconds at gigabit rates while the system is busy.
constexpr int kSendBuffer = 4 << 20;
// Receiving: what waits here delays every packet behind it, a game's too, so the buffer holds a few
// milliseconds of a bulk transfer at the rate the engine opens them, and still 1,000 small datagrams.
constexpr int kReceiveBuffer = 1 << 20;
// The adapter's queue towards the engine, in packets (the system's default is 500).
constexpr int kTunQueueLength = 1000;

IoError systemError(std::string_view operation, int code = errno) {
    return {code, fmt::format("{}: {}", operation, std::strerror(code))};
}

void wake(int eventFd) {
    std::uint64_t one = 1;
    while (::write(eventFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void drain(int eventFd) {
    std::uint64_t value = 0;
    while (::read(eventFd, &value, sizeof value) < 0 && errno == EINTR) {
    }
}

// Sets a socket buffer to `wanted` bytes: beyond the system's maximum where the daemon may (it runs
// with CAP_NET_ADMIN), else up to that maximum, which is then logged.
void sizeBuffer(int fd, int forced, int plain, int wanted, const char* what, const char* limit) {
    if (::setsockopt(fd, SOL_SOCKET, forced, &wanted, sizeof wanted) != 0) {
        ::setsockopt(fd, SOL_SOCKET, plain, &wanted, sizeof wanted);
    }
    int size = 0;
    socklen_t length = sizeof size;
    // The kernel reports twice what it grants, the other half being its bookkeeping.
    if (::getsockopt(fd, SOL_SOCKET, plain, &size, &length) == 0 && size / 2 < wanted) {
        logf("[WARN] UDP {} buffer {} KiB instead of {} KiB: the system caps it (net.core.{})", what, size / 2048,
             wanted / 1024, limit);
    }
}

// A UDP socket of `family` bound to `port` on every address.
IoResult<UniqueFd> bindSocket(int family, std::uint16_t port, std::uint32_t mark) {
    UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        return std::unexpected(systemError("socket"));
    }
    if (mark != 0 && ::setsockopt(fd.get(), SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
        return std::unexpected(systemError("SO_MARK"));
    }
    if (family == AF_INET6) {
        int on = 1;
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    sockaddr_storage address{};
    const auto size = static_cast<socklen_t>(socketAddressOf(wildcardEndpoint(family, port), address));
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), size) != 0) {
        return std::unexpected(systemError(fmt::format("bind UDP port {}", port)));
    }
    sizeBuffer(fd.get(), SO_RCVBUFFORCE, SO_RCVBUF, kReceiveBuffer, "receive", "rmem_max");
    sizeBuffer(fd.get(), SO_SNDBUFFORCE, SO_SNDBUF, kSendBuffer, "send", "wmem_max");
    // The kernel hands over trains of datagrams from one source as one (split in receiveUdp); a
    // system without it delivers them one by one.
    int on = 1;
    ::setsockopt(fd.get(), SOL_UDP, UDP_GRO, &on, sizeof on);
    return fd;
}

std::uint16_t boundPort(int fd) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return 0;
    }
    return endpointOf(address).port;
}

// The size of each datagram in a received message: the kernel's coalesced trains say it in a UDP_GRO
// control message; a message without one is one datagram.
std::size_t coalescedSize(const msghdr& message) {
    for (const cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr;
         c = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(c))) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
            int size = 0;
            std::memcpy(&size, CMSG_DATA(c), sizeof size);
            if (size > 0) {
                return static_cast<std::size_t>(size);
            }
        }
    }
    return kDatagramSlot;
}

// Sends with sendmmsg; with `gso`, runs of datagrams to one destination go as one message that the
// kernel cuts into datagrams (UDP_SEGMENT), which saves a pass through the stack per datagram.
// A system that refuses segmentation turns `gso` off, and the rest goes one by one (udp_batching.h).
IoResult<> sendBatch(int fd, std::span<const Datagram* const> datagrams, std::atomic<bool>& gso) {
    constexpr std::size_t kControlSize = CMSG_SPACE(sizeof(std::uint16_t));
    std::array<sockaddr_storage, kBatch> addresses;
    std::array<iovec, kBatch * kMaxSegments> vectors;
    std::array<std::array<char, kControlSize>, kBatch> controls;
    std::array<mmsghdr, kBatch> messages;
    std::array<std::size_t, kBatch> carried;
    while (!datagrams.empty()) {
        bool segmenting = gso.load(std::memory_order_relaxed);
        std::size_t count = 0;
        std::size_t used = 0;
        std::size_t taken = 0;
        while (count < kBatch && taken < datagrams.size()) {
            auto rest = datagrams.subspan(taken);
            std::size_t run = segmenting ? segmentRun(rest) : 1;
            mmsghdr& message = messages[count];
            message = {};
            message.msg_hdr.msg_name = &addresses[count];
            message.msg_hdr.msg_namelen = static_cast<socklen_t>(socketAddressOf(rest[0]->destination, addresses[count]));
            message.msg_hdr.msg_iov = &vectors[used];
            message.msg_hdr.msg_iovlen = run;
            for (std::size_t i = 0; i < run; ++i) {
                vectors[used++] = {const_cast<std::uint8_t*>(rest[i]->bytes.data()), rest[i]->bytes.size()};
            }
            if (run > 1) {
                message.msg_hdr.msg_control = controls[count].data();
                message.msg_hdr.msg_controllen = kControlSize;
                cmsghdr* header = CMSG_FIRSTHDR(&message.msg_hdr);
                header->cmsg_level = SOL_UDP;
                header->cmsg_type = UDP_SEGMENT;
                header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
                auto segment = static_cast<std::uint16_t>(rest[0]->bytes.size());
                std::memcpy(CMSG_DATA(header), &segment, sizeof segment);
            }
            carried[count++] = run;
            taken += run;
        }
        int sent = ::sendmmsg(fd, messages.data(), static_cast<unsigned>(count), 0);
        if (sent < 0) {
            switch (sendFailure(errno, carried[0] > 1)) {
                case SendFailure::Retry:
                    continue;
                case SendFailure::StopSegmenting:
                    gso.store(false, std::memory_order_relaxed);
                    continue;
                case SendFailure::DropFirst:
                    sent = 1;
                    break;
                case SendFailure::Fatal:
                    return std::unexpected(systemError("sendmmsg"));
            }
        }
        std::size_t done = 0;
        for (int i = 0; i < sent; ++i) {
            done += carried[static_cast<std::size_t>(i)];
        }
        datagrams = datagrams.subspan(done);
    }
    return {};
}

// The largest offloads the adapter takes, from TCP and UDP segmentation down to none.
LinuxPacketIo::TunOffloads negotiateOffloads(int tun, bool vnet) {
    if (!vnet) {
        logf("[WG] TUN adapter without offloads: packets one by one");
        return {};
    }
    struct Choice {
        unsigned flags;
        const char* text;
    };
    constexpr unsigned kTso = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    for (Choice choice : {Choice{kTso | kTunOffloadUso4 | kTunOffloadUso6, "checksums, TCP and UDP segmentation"},
                          Choice{kTso, "checksums, TCP segmentation"}, Choice{0, "none"}}) {
        if (::ioctl(tun, TUNSETOFFLOAD, choice.flags) == 0) {
            logf("[WG] TUN adapter offloads: {}", choice.text);
            return {true, (choice.flags & TUN_F_TSO4) != 0};
        }
    }
    return {true, false};
}

// A longer transmit queue than the system's default, so that bursts of small packets wait for the
// reader rather than being dropped.
void setQueueLength(const char* name) {
    UniqueFd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq request{};
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    request.ifr_qlen = kTunQueueLength;
    if (control.get() < 0 || ::ioctl(control.get(), SIOCSIFTXQLEN, &request) != 0) {
        logf("[WARN] TUN queue length of {} stays at the system's: {}", name, std::strerror(errno));
    }
}

}  // namespace

LinuxPacketIo::LinuxPacketIo(UniqueFd tun, TunOffloads offloads, UniqueFd stop, UniqueFd rebind)
    : tun_(std::move(tun)), offloads_(offloads), mergeTcp_(offloads.tso), stop_(std::move(stop)),
      rebind_(std::move(rebind)),
      sockets_(std::make_shared<Sockets>()), tunBuffer_(kTunBuffer), udpBuffer_(kBatch * kDatagramSlot) {}

LinuxPacketIo::~LinuxPacketIo() = default;

Result<std::unique_ptr<LinuxPacketIo>> LinuxPacketIo::open(std::string_view name, bool offloads) {
    UniqueFd tun(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
    if (tun.get() < 0) {
        return fail(systemError("open /dev/net/tun").text);
    }
    ifreq request{};
    std::memcpy(request.ifr_name, name.data(), std::min(name.size(), std::size_t{IFNAMSIZ - 1}));
    request.ifr_flags = IFF_TUN | IFF_NO_PI | (offloads ? IFF_VNET_HDR : 0);
    bool vnet = offloads;
    int set = ::ioctl(tun.get(), TUNSETIFF, &request);
    if (set != 0 && vnet && errno == EINVAL) {
        // A system without the virtio header: packets one by one.
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        vnet = false;
        set = ::ioctl(tun.get(), TUNSETIFF, &request);
    }
    if (set != 0) {
        return fail(systemError(fmt::format("TUNSETIFF {}", name)).text);
    }
    TunOffloads accepted = negotiateOffloads(tun.get(), vnet);
    setQueueLength(request.ifr_name);
    UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    UniqueFd rebind(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (stop.get() < 0 || rebind.get() < 0) {
        return fail(systemError("eventfd").text);
    }
    return std::unique_ptr<LinuxPacketIo>(new LinuxPacketIo(std::move(tun), accepted, std::move(stop),
                                                            std::move(rebind)));
}

std::shared_ptr<const LinuxPacketIo::Sockets> LinuxPacketIo::sockets() const {
    std::lock_guard lock(socketsMutex_);
    return sockets_;
}

IoResult<> LinuxPacketIo::readTun(std::vector<std::vector<std::uint8_t>>& packets) {
    while (!stopped_.load()) {
        std::array<pollfd, 2> waiting{{{tun_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}}};
        if (::poll(waiting.data(), waiting.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(systemError("poll TUN"));
        }
        if (waiting[1].revents != 0) {
            break;
        }
        while (packets.size() < kTunBatch) {
            ssize_t n = ::read(tun_.get(), tunBuffer_.data(), tunBuffer_.size());
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (errno == EAGAIN) {
                    break;
                }
                return std::unexpected(systemError("read TUN"));
            }
            auto read = std::span(tunBuffer_).first(static_cast<std::size_t>(n));
            if (!offloads_.vnet) {
                packets.emplace_back(read.begin(), read.end());
            } else if (read.size() > VirtioHeader::kSize) {
                // A packet that disagrees with its header is dropped.
                splitPacket(VirtioHeader::parse(read.first<VirtioHeader::kSize>()), read.subspan(VirtioHeader::kSize),
                            packets);
            }
        }
        if (!packets.empty()) {
            break;
        }
    }
    return {};
}

IoResult<> LinuxPacketIo::writeTun(const std::vector<std::vector<std::uint8_t>>& packets) {
    auto written = [](ssize_t n) -> IoResult<> {
        // A full queue, a malformed packet or an adapter set down drops the packet; a gone adapter
        // ends the device.
        if (n < 0 && (errno == EBADF || errno == EBADFD)) {
            return std::unexpected(systemError("write TUN"));
        }
        return {};
    };
    if (!offloads_.vnet) {
        for (const auto& packet : packets) {
            ssize_t n = -1;
            do {
                n = ::write(tun_.get(), packet.data(), packet.size());
            } while (n < 0 && errno == EINTR);
            if (auto ok = written(n); !ok) {
                return ok;
            }
        }
        return {};
    }
    std::vector<iovec> vectors;
    auto writeOne = [&](const TunWrite& write) {
        std::array<std::uint8_t, VirtioHeader::kSize> header;
        write.virtio.write(header);
        vectors.assign({{header.data(), header.size()}});
        if (!write.headers.empty()) {
            vectors.push_back({const_cast<std::uint8_t*>(write.headers.data()), write.headers.size()});
        }
        for (std::span<const std::uint8_t> piece : write.pieces) {
            vectors.push_back({const_cast<std::uint8_t*>(piece.data()), piece.size()});
        }
        ssize_t n = -1;
        do {
            n = ::writev(tun_.get(), vectors.data(), static_cast<int>(vectors.size()));
        } while (n < 0 && errno == EINTR);
        return n;
    };
    for (const TunWrite& write : coalescePackets(packets, mergeTcp_.load(std::memory_order_relaxed))) {
        ssize_t n = writeOne(write);
        if (n < 0 && errno == EINVAL && write.virtio.gsoType != VirtioHeader::kGsoNone) {
            // An adapter that refuses merged packets gets this run cut back into its segments, and
            // every later one as it came.
            if (mergeTcp_.exchange(false)) {
                logf("[WARN] TUN adapter refuses merged TCP packets: written one by one from now on");
            }
            std::vector<std::uint8_t> whole(write.headers);
            for (std::span<const std::uint8_t> piece : write.pieces) {
                whole.insert(whole.end(), piece.begin(), piece.end());
            }
            std::vector<std::vector<std::uint8_t>> segments;
            splitPacket(write.virtio, whole, segments);
            for (const auto& segment : segments) {
                n = writeOne({{}, {}, {std::span<const std::uint8_t>(segment)}});
            }
        }
        if (auto ok = written(n); !ok) {
            return ok;
        }
    }
    return {};
}

IoResult<> LinuxPacketIo::receiveUdp(std::vector<ReceivedDatagram>& datagrams) {
    constexpr std::size_t kControlSize = CMSG_SPACE(sizeof(int));
    std::array<sockaddr_storage, kBatch> addresses;
    std::array<iovec, kBatch> vectors;
    std::array<std::array<char, kControlSize>, kBatch> controls;
    std::array<mmsghdr, kBatch> messages;
    while (!stopped_.load()) {
        auto current = sockets();
        std::array<pollfd, 4> waiting{{{stop_.get(), POLLIN, 0},
                                       {rebind_.get(), POLLIN, 0},
                                       {current->v4.get(), POLLIN, 0},
                                       {current->v6.get(), POLLIN, 0}}};
        if (::poll(waiting.data(), waiting.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(systemError("poll UDP"));
        }
        if (waiting[0].revents != 0) {
            break;
        }
        if (waiting[1].revents != 0) {
            drain(rebind_.get());
        }
        for (std::size_t s = 2; s < waiting.size(); ++s) {
            if (waiting[s].fd < 0 || (waiting[s].revents & (POLLIN | POLLERR)) == 0) {
                continue;
            }
            for (std::size_t i = 0; i < kBatch; ++i) {
                vectors[i] = {udpBuffer_.data() + i * kDatagramSlot, kDatagramSlot};
                messages[i] = {};
                messages[i].msg_hdr.msg_name = &addresses[i];
                messages[i].msg_hdr.msg_namelen = sizeof addresses[i];
                messages[i].msg_hdr.msg_iov = &vectors[i];
                messages[i].msg_hdr.msg_iovlen = 1;
                messages[i].msg_hdr.msg_control = controls[i].data();
                messages[i].msg_hdr.msg_controllen = kControlSize;
            }
            int received = ::recvmmsg(waiting[s].fd, messages.data(), kBatch, MSG_DONTWAIT, nullptr);
            if (received < 0) {
                // EAGAIN after a spurious wake-up; an ICMP error queued on the socket is not ours to
                // handle.
                if (errno == EAGAIN || errno == EINTR || errno == ECONNREFUSED || errno == EHOSTUNREACH ||
                    errno == ENETUNREACH) {
                    continue;
                }
                return std::unexpected(systemError("recvmmsg"));
            }
            for (int i = 0; i < received; ++i) {
                if ((messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) {
                    continue;
                }
                const auto* begin = static_cast<const std::uint8_t*>(vectors[i].iov_base);
                std::size_t length = messages[i].msg_len;
                std::size_t segment = coalescedSize(messages[i].msg_hdr);
                Endpoint source = endpointOf(addresses[i]);
                for (std::size_t at = 0; at < length; at += segment) {
                    std::size_t size = std::min(segment, length - at);
                    datagrams.push_back({source, {begin + at, begin + at + size}});
                }
            }
        }
        if (!datagrams.empty()) {
            break;
        }
    }
    return {};
}

IoResult<> LinuxPacketIo::sendUdp(const std::vector<Datagram>& datagrams) {
    auto current = sockets();
    std::array<std::vector<const Datagram*>, 2> byFamily;
    for (const Datagram& d : datagrams) {
        byFamily[d.destination.address.v6 ? 1 : 0].push_back(&d);
    }
    const std::array<int, 2> fds{current->v4.get(), current->v6.get()};
    for (std::size_t f = 0; f < 2; ++f) {
        if (fds[f] < 0 || byFamily[f].empty()) {
            continue;
        }
        if (auto sent = sendBatch(fds[f], byFamily[f], gso_); !sent) {
            return sent;
        }
    }
    return {};
}

IoResult<std::uint16_t> LinuxPacketIo::bindUdp(std::uint16_t port) {
    // The port already bound stays: a new socket on it would find it in use by the old one.
    if (auto current = sockets(); port != 0 && current->v4.get() >= 0 && current->port == port) {
        return port;
    }
    std::uint32_t mark = 0;
    {
        std::lock_guard lock(socketsMutex_);
        mark = mark_;
    }
    auto v4 = bindSocket(AF_INET, port, mark);
    if (!v4) {
        return std::unexpected(v4.error());
    }
    auto fresh = std::make_shared<Sockets>();
    fresh->port = boundPort(v4->get());
    // IPv6 on the same port where the system has it; without it the device speaks IPv4 only.
    if (auto v6 = bindSocket(AF_INET6, fresh->port, mark)) {
        fresh->v6 = std::move(*v6);
    }
    fresh->v4 = std::move(*v4);
    std::uint16_t bound = fresh->port;
    {
        std::lock_guard lock(socketsMutex_);
        sockets_ = std::move(fresh);
    }
    wake(rebind_.get());
    return bound;
}

IoResult<> LinuxPacketIo::setMark(std::uint32_t mark) {
    std::lock_guard lock(socketsMutex_);
    if (sockets_) {
        for (int fd : {sockets_->v4.get(), sockets_->v6.get()}) {
            if (fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
                return std::unexpected(systemError("SO_MARK"));
            }
        }
    }
    mark_ = mark;
    return {};
}

void LinuxPacketIo::shutdown() {
    stopped_.store(true);
    wake(stop_.get());
}

}  // namespace quintarel::daemon::linux_backend
