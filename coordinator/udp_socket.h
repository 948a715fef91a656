#pragma once

#include "common/result.h"
#include "coordinator/udp_endpoint.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace quintarel::coordinator {

struct ReceivedDatagram {
    UdpEndpoint from;
    std::size_t size = 0;
};

// One bound UDP socket, as the relay uses it.
class UdpSocket {
public:
    virtual ~UdpSocket() = default;

    virtual UdpEndpoint localEndpoint() const = 0;

    // Waits for the next datagram and copies it into `buffer` (a longer one is cut). None once
    // `interrupt` has been called.
    virtual Result<std::optional<ReceivedDatagram>> receive(std::span<std::uint8_t> buffer) = 0;

    virtual Status sendTo(const UdpEndpoint& to, std::span<const std::uint8_t> datagram) = 0;

    // Ends a waiting `receive` and every later one; safe from any thread.
    virtual void interrupt() = 0;
};

// A socket bound to a numeric IPv4 or IPv6 address; port 0 picks a free port.
Result<std::unique_ptr<UdpSocket>> openUdpSocket(const UdpEndpoint& bindTo);

}  // namespace quintarel::coordinator
