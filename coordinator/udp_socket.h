#pragma once

#include "common/net/endpoint.h"
#include "common/platform/tcp_socket.h"
#include "common/result.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace quintarel::coordinator {

// One place for received datagrams: `buffer` is the caller's, `from`, `size` and `segmentSize` are
// filled in. A train of datagrams from one sender that the system coalesced comes as one slot: `size`
// bytes in datagrams of `segmentSize` each, the last one possibly shorter; `segmentSize` is 0 for a
// single datagram. An IPv4 sender is an IPv4 endpoint also when it came to an IPv6 socket.
struct ReceiveSlot {
    std::span<std::uint8_t> buffer;
    Endpoint from;
    std::size_t size = 0;
    std::size_t segmentSize = 0;
};

// The datagrams of a filled slot, in the order they were sent.
inline std::size_t datagramCount(const ReceiveSlot& slot) {
    return slot.segmentSize == 0 ? 1 : (slot.size + slot.segmentSize - 1) / slot.segmentSize;
}

inline std::span<const std::uint8_t> datagramOf(const ReceiveSlot& slot, std::size_t index) {
    const std::span<const std::uint8_t> all = std::span<const std::uint8_t>(slot.buffer).first(slot.size);
    if (slot.segmentSize == 0) {
        return all;
    }
    const std::size_t start = index * slot.segmentSize;
    return all.subspan(start, std::min(slot.segmentSize, slot.size - start));
}

struct OutgoingDatagram {
    Endpoint to;
    std::span<const std::uint8_t> data;
};

// One bound UDP socket, as the relay uses it: datagrams in and out by the batch.
class UdpSocket {
public:
    virtual ~UdpSocket() = default;

    virtual Endpoint localEndpoint() const = 0;

    // The system's socket, for a service manager to keep across a restart.
    virtual SocketHandle handle() const = 0;

    // Datagrams the system dropped for this socket, its receive buffer being full, since the socket
    // was made (across the restarts it was kept through), as of the last datagram received.
    virtual std::uint64_t dropped() const = 0;

    // Waits for datagrams and fills as many slots as are ready, at least one; 0 once `interrupt` has
    // been called. A datagram (or train) longer than its slot is dropped, never cut; slots of
    // kMaxReceiveBytes hold any.
    virtual Result<std::size_t> receive(std::span<ReceiveSlot> slots) = 0;

    // Sends every datagram, in order; one that cannot leave (a full buffer, an unreachable network) is
    // lost, as on any hop. Where the system allows, consecutive datagrams of one size (the last may be
    // shorter) to one destination leave in one call that the system segments.
    virtual void send(std::span<const OutgoingDatagram> datagrams) = 0;

    // Ends a waiting `receive` and every later one; safe from any thread.
    virtual void interrupt() = 0;
};

// The most a receive can fill in one slot: the largest UDP payload, and the largest train the system
// coalesces.
inline constexpr std::size_t kMaxReceiveBytes = 65535;

// What the relay asks of each socket's receive and send buffers: room for the datagrams of a restart's
// gap, while nobody reads them.
inline constexpr int kRelayBufferBytes = 4 * 1024 * 1024;

// `count` sockets bound to the same IPv4 or IPv6 address and port (port 0 picks a free one), sharing it
// with SO_REUSEPORT: the kernel keeps each flow on one socket, and all send from the port. Each asks
// for kRelayBufferBytes of buffers; when the system grants less, one line says what
// net.core.rmem_max needs. Each receives trains coalesced where the system supports it.
Result<std::vector<std::unique_ptr<UdpSocket>>> openUdpSockets(const Endpoint& bindTo, std::size_t count);

// The same for sockets bound by an earlier run of the service and kept across its restart; owned
// from then on.
Result<std::vector<std::unique_ptr<UdpSocket>>> adoptUdpSockets(std::span<const SocketHandle> sockets);

}  // namespace quintarel::coordinator
