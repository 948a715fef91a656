#pragma once

#include "common/net/endpoint.h"
#include "common/platform/tcp_socket.h"
#include "common/result.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quintarel::gui::platform {

enum class AddressFamily { ipv4, ipv6 };

// The family of a socket that reaches `endpoint`.
inline AddressFamily familyOf(const Endpoint& endpoint) {
    return endpoint.address.v6 ? AddressFamily::ipv6 : AddressFamily::ipv4;
}

// The local IP that the system's routing picks to reach `destination`; a UDP connect sends nothing.
Result<std::string> localAddressTowards(const Endpoint& destination);

struct Datagram {
    std::string payload;
    // IPv4 also when it came IPv4-mapped.
    Endpoint from;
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
    Status sendTo(const Endpoint& to, std::string_view payload);
    // One datagram, or an error when none came within `timeout`.
    Result<Datagram> receive(std::chrono::milliseconds timeout);
    void close();

private:
    // The system's value for "no socket": -1 on Linux, INVALID_SOCKET on Windows.
    static constexpr SocketHandle kNoSocket = static_cast<SocketHandle>(-1);

    explicit UdpSocket(SocketHandle fd, AddressFamily family) : fd_(fd), family_(family) {}
    // Binds to `address`; a failed bind's error text starts with `bindErrorPrefix`.
    static Result<UdpSocket> bindTo(const Endpoint& address, std::string_view bindErrorPrefix);

    SocketHandle fd_ = kNoSocket;
    AddressFamily family_ = AddressFamily::ipv4;
};

}  // namespace quintarel::gui::platform
