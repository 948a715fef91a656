// The parts of udp.h that make no system call of their own, for every system.
#include "gui/app/platform/udp.h"

namespace quintarel::gui::platform {

Result<UdpSocket> UdpSocket::bind(AddressFamily family, std::uint16_t port) {
    return bindTo({IpAddress{family == AddressFamily::ipv6}, port}, "listen udp :" + std::to_string(port) + ": ");
}

Result<UdpSocket> UdpSocket::bindLoopback(AddressFamily family, std::uint16_t port) {
    return bindTo({*parseIpAddress(family == AddressFamily::ipv4 ? "127.0.0.1" : "::1"), port}, "");
}

}  // namespace quintarel::gui::platform
