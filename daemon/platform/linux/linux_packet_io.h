#pragma once

#include "common/result.h"
#include "daemon/platform/linux/unique_fd.h"
#include "daemon/wireguard/packet_io.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quintarel::daemon::linux_backend {

// The engine's packets on Linux: a TUN adapter without packet information header, and a UDP socket
// per address family on the listening port, read and written in batches (recvmmsg, sendmmsg).
//
// With offloads, the adapter carries the virtio-net header and takes the largest of TCP and UDP
// segmentation, TCP segmentation, or checksums only that the system allows (tun_offload.h): the
// kernel's large packets are cut into segments as they are read, and TCP segments of one flow are
// merged before they are written. The UDP sockets take the kernel's coalesced trains (UDP_GRO) and
// send runs to one peer as one segmented message (UDP_SEGMENT); each falls back where the system
// refuses it.
//
// The sockets are replaced as a whole by bindUdp: receivers take a reference to the current pair for
// one wait, and an event descriptor wakes them to pick up a new pair. readTun and receiveUdp each
// have one caller at a time (they reuse a buffer); the other calls may come from any thread.
class LinuxPacketIo final : public wireguard::PacketIo {
public:
    // Creates the adapter `name`, with the offloads the system grants when `offloads`. Errors name the
    // failing call and the system's cause.
    static Result<std::unique_ptr<LinuxPacketIo>> open(std::string_view name, bool offloads = true);
    ~LinuxPacketIo() override;

    wireguard::IoResult<> readTun(std::vector<std::vector<std::uint8_t>>& packets) override;
    wireguard::IoResult<> writeTun(const std::vector<std::vector<std::uint8_t>>& packets) override;
    wireguard::IoResult<> receiveUdp(std::vector<wireguard::ReceivedDatagram>& datagrams) override;
    wireguard::IoResult<> sendUdp(const std::vector<wireguard::Datagram>& datagrams) override;
    wireguard::IoResult<std::uint16_t> bindUdp(std::uint16_t port) override;
    wireguard::IoResult<> setMark(std::uint32_t mark) override;
    void shutdown() override;

    struct TunOffloads {
        // Every read and write carries the virtio header.
        bool vnet = false;
        // The kernel takes merged TCP packets.
        bool tso = false;
    };

    struct Sockets {
        UniqueFd v4;
        UniqueFd v6;
        std::uint16_t port = 0;
    };

private:
    LinuxPacketIo(UniqueFd tun, TunOffloads offloads, UniqueFd stop, UniqueFd rebind);
    std::shared_ptr<const Sockets> sockets() const;

    UniqueFd tun_;
    TunOffloads offloads_;
    // TCP segments merged before writing; off once the adapter refuses a merged packet.
    std::atomic<bool> mergeTcp_;
    // Readable once shutdown() ran; never drained.
    UniqueFd stop_;
    // Readable after bindUdp until the receiver drains it.
    UniqueFd rebind_;
    std::atomic<bool> stopped_{false};
    // UDP segmentation offload for runs of datagrams to one peer; off once the system refuses it.
    std::atomic<bool> gso_{true};
    mutable std::mutex socketsMutex_;
    std::shared_ptr<const Sockets> sockets_;
    // SO_MARK of every socket bound; guarded by socketsMutex_.
    std::uint32_t mark_ = 0;
    std::vector<std::uint8_t> tunBuffer_;
    std::vector<std::uint8_t> udpBuffer_;
};

}  // namespace quintarel::daemon::linux_backend
