#pragma once

#include "common/net/endpoint.h"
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

    // Waits for datagrams and fills as many slots as are ready, at least one; 0 once `interrupt` has
    // been called. A datagram longer than its slot is dropped, never cut.
    virtual Result<std::size_t> receive(std::span<ReceiveSlot> slots) = 0;

    // Sends every datagram; one that cannot leave (a full buffer, an unreachable network) is lost, as
    // on any hop.
    virtual void send(std::span<const OutgoingDatagram> datagrams) = 0;

    // Ends a waiting `receive` and every later one; safe from any thread.
    virtual void interrupt() = 0;
};

// `count` sockets bound to the same IPv4 or IPv6 address and port (port 0 picks a free one), sharing it
// with SO_REUSEPORT: the kernel keeps each flow on one socket, and all send from the port.
Result<std::vector<std::unique_ptr<UdpSocket>>> openUdpSockets(const Endpoint& bindTo, std::size_t count);

}  // namespace quintarel::coordinator
