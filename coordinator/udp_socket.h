#pragma once

#include "common/net/endpoint.h"
#include "common/platform/tcp_socket.h"
#include "common/result.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace quintarel::coordinator {

// One place for a received datagram: `buffer` is the caller's, `from` and `size` are filled in. An
// IPv4 sender is an IPv4 endpoint also when it came to an IPv6 socket.
struct ReceiveSlot {
    std::span<std::uint8_t> buffer;
    Endpoint from;
    std::size_t size = 0;
};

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
    // been called. A datagram longer than its slot is dropped, never cut.
    virtual Result<std::size_t> receive(std::span<ReceiveSlot> slots) = 0;

    // Sends every datagram; one that cannot leave (a full buffer, an unreachable network) is lost, as
    // on any hop.
    virtual void send(std::span<const OutgoingDatagram> datagrams) = 0;

    // Ends a waiting `receive` and every later one; safe from any thread.
    virtual void interrupt() = 0;
};

// What the relay asks of each socket's receive and send buffers: room for the datagrams of a restart's
// gap, while nobody reads them.
inline constexpr int kRelayBufferBytes = 4 * 1024 * 1024;

// `count` sockets bound to the same IPv4 or IPv6 address and port (port 0 picks a free one), sharing it
// with SO_REUSEPORT: the kernel keeps each flow on one socket, and all send from the port. Each asks
// for kRelayBufferBytes of buffers; when the system grants less, one line says what
// net.core.rmem_max needs.
Result<std::vector<std::unique_ptr<UdpSocket>>> openUdpSockets(const Endpoint& bindTo, std::size_t count);

// The same for sockets bound by an earlier run of the service and kept across its restart; owned
// from then on.
Result<std::vector<std::unique_ptr<UdpSocket>>> adoptUdpSockets(std::span<const SocketHandle> sockets);

}  // namespace quintarel::coordinator
