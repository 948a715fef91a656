#pragma once

#include "common/platform/tcp_socket.h"
#include "common/result.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quintarel::gui::platform {

enum class AddressFamily { ipv4, ipv6 };

// A numeric UDP address: an IP literal of its family (without brackets) and a port.
struct UdpAddress {
    AddressFamily family = AddressFamily::ipv4;
    std::string ip;
    std::uint16_t port = 0;
};

// Resolves "host:port" ("[v6]:port" for an IPv6 literal); a host name goes through the system's
// resolver and the first IPv4 address wins over IPv6 ones.
Result<UdpAddress> resolveUdpAddress(std::string_view hostAndPort);

// The local IP that the system's routing picks to reach `destination`; a UDP connect sends nothing.
Result<std::string> localAddressTowards(const UdpAddress& destination);

struct Datagram {
    std::string payload;
    UdpAddress from;
};

// One UDP socket, closed when the object goes away.
class UdpSocket {
public:
    // Binds to `port` (0: an ephemeral one) on every local address of `family`.
    static Result<UdpSocket> bind(AddressFamily family, std::uint16_t port);
    // Binds to `port` on the loopback address of `family`.
    static Result<UdpSocket> bindLoopback(AddressFamily family, std::uint16_t port);

    UdpSocket(UdpSocket&& other) noexcept;
    UdpSocket& operator=(UdpSocket&& other) noexcept;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    ~UdpSocket();

    Result<std::uint16_t> localPort() const;
    Status sendTo(const UdpAddress& to, std::string_view payload);
    // One datagram, or an error when none came within `timeout`.
    Result<Datagram> receive(std::chrono::milliseconds timeout);
    void close();

private:
    // The system's value for "no socket": -1 on Linux, INVALID_SOCKET on Windows.
    static constexpr SocketHandle kNoSocket = static_cast<SocketHandle>(-1);

    explicit UdpSocket(SocketHandle fd, AddressFamily family) : fd_(fd), family_(family) {}
    // Binds to `address`; a failed bind's error text starts with `bindErrorPrefix`.
    static Result<UdpSocket> bindTo(const UdpAddress& address, std::string_view bindErrorPrefix);

    SocketHandle fd_ = kNoSocket;
    AddressFamily family_ = AddressFamily::ipv4;
};

}  // namespace quintarel::gui::platform
