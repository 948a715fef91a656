#include "common/net/local_address.h"

#include <algorithm>

namespace quintarel {

bool directlyReachable(const IpAddress& address) {
    const IpAddress plain = unmapped(address);
    const auto& b = plain.bytes;
    if (plain.v6) {
        const bool unspecified = std::all_of(b.begin(), b.end(), [](auto x) { return x == 0; });
        const bool loopback = std::all_of(b.begin(), b.end() - 1, [](auto x) { return x == 0; }) && b[15] == 1;
        const bool multicast = b[0] == 0xff;
        // This is fe80::/10: the mask keeps the top two bits of the second byte, so fe80 to febf
        // match.
        const bool linkLocal = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
        return !(unspecified || loopback || multicast || linkLocal);
    }
    const bool thisNetwork = b[0] == 0;
    const bool loopback = b[0] == 127;
    const bool multicastOrReserved = b[0] >= 224;  // 240.0.0.0/4 and 255.255.255.255 included
    const bool linkLocal = b[0] == 169 && b[1] == 254;
    return !(thisNetwork || loopback || multicastOrReserved || linkLocal);
}

bool isDirectCandidate(const Endpoint& endpoint) {
    const IpAddress plain = unmapped(endpoint.address);
    const auto& b = plain.bytes;
    const bool virtualLan = !plain.v6 && b[0] == 10 && b[1] == 99 && b[2] == 0;
    return endpoint.port != 0 && directlyReachable(plain) && !virtualLan;
}

std::optional<Endpoint> localAddress(std::string_view text) {
    const std::optional<Endpoint> endpoint = parseEndpoint(text);
    if (!endpoint || !isDirectCandidate(*endpoint)) {
        return std::nullopt;
    }
    const auto& b = endpoint->address.bytes;
    if (endpoint->address.v6) {
        // The top three bits must be 001, a first byte of 0x20 to 0x3f; a unique local fd00::1
        // passes isDirectCandidate but is refused here.
        return (b[0] & 0xe0) == 0x20 ? endpoint : std::nullopt;
    }
    // The mask admits 172.16 to 172.31: 31 & 0xf0 is 16, while 32 & 0xf0 is 32.
    const bool privateNetwork = b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
    return privateNetwork ? endpoint : std::nullopt;
}

}  // namespace quintarel
