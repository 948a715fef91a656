#pragma once

#include "daemon/wireguard/address.h"
#include "daemon/wireguard/engine.h"

#include <cerrno>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

// What the engine's threads need of the system: the tunnel adapter's packets and the UDP socket's
// datagrams, in batches: a TUN descriptor with recvmmsg/sendmmsg on Linux, a Wintun ring with Winsock
// sockets on Windows.
namespace quintarel::wireguard {

// How every call below fails: the errno that the UAPI answers for it (EADDRINUSE for a port held by
// another socket; EIO where the system's cause has no errno of its own), and a text that names the
// failing call and the system's cause ("read TUN: File descriptor in bad state").
struct IoError {
    int code = EIO;
    std::string text;
};

template <typename T = void>
using IoResult = std::expected<T, IoError>;

struct ReceivedDatagram {
    Endpoint source;
    std::vector<std::uint8_t> bytes;
};

class PacketIo {
public:
    virtual ~PacketIo() = default;

    // Blocks until at least one packet was read from the adapter, then appends what is ready (up to
    // a batch). An empty result after shutdown(); an error when the adapter fails.
    virtual IoResult<> readTun(std::vector<std::vector<std::uint8_t>>& packets) = 0;
    virtual IoResult<> writeTun(const std::vector<std::vector<std::uint8_t>>& packets) = 0;

    // Like readTun for datagrams on the UDP port. Without a bound port it waits for bindUdp or
    // shutdown().
    virtual IoResult<> receiveUdp(std::vector<ReceivedDatagram>& datagrams) = 0;
    // Datagrams that cannot leave (no route, no socket for the family) are dropped, as UDP may.
    virtual IoResult<> sendUdp(const std::vector<Datagram>& datagrams) = 0;

    // Binds the UDP port (0: any), replacing the socket bound before; the port actually bound, or the
    // error with the old socket kept.
    virtual IoResult<std::uint16_t> bindUdp(std::uint16_t port) = 0;

    // Marks the UDP sockets, current and later ones, with `mark` for policy routing (0 clears it); on
    // an error the old mark is kept.
    virtual IoResult<> setMark(std::uint32_t mark) = 0;

    // Wakes every blocked call and makes later ones return at once. Safe from any thread.
    virtual void shutdown() = 0;
};

}  // namespace quintarel::wireguard
