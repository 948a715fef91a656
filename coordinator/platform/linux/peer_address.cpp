#include "coordinator/peer_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace quintarel::coordinator {

std::optional<PeerAddress> peerAddressOf(const UdpEndpoint& endpoint) {
    PeerAddress peer;
    peer.port = endpoint.port;
    in_addr v4{};
    if (inet_pton(AF_INET, endpoint.address.c_str(), &v4) == 1) {
        peer.address[10] = peer.address[11] = 0xff;
        std::memcpy(peer.address.data() + 12, &v4, 4);
        return peer;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, endpoint.address.c_str(), &v6) == 1) {
        std::memcpy(peer.address.data(), &v6, 16);
        return peer;
    }
    return std::nullopt;
}

UdpEndpoint endpointOf(const PeerAddress& peer) {
    char text[INET6_ADDRSTRLEN] = {};
    in6_addr v6{};
    std::memcpy(&v6, peer.address.data(), 16);
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        inet_ntop(AF_INET, peer.address.data() + 12, text, sizeof text);
    } else {
        inet_ntop(AF_INET6, &v6, text, sizeof text);
    }
    return UdpEndpoint{text, peer.port};
}

}  // namespace quintarel::coordinator
