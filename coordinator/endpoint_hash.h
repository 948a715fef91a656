#pragma once

#include "common/net/endpoint.h"
#include "coordinator/keyed_hash.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quintarel::coordinator {

// The hash of the relay's tables of datagram senders, over the endpoint's bytes so that the relay
// never turns addresses into text per datagram. Keyed: members pick their own addresses and ports,
// and hellos come from anyone's.
struct EndpointHash {
    KeyedHash hash;

    std::size_t operator()(const Endpoint& endpoint) const noexcept {
        std::array<std::uint8_t, 19> bytes{};
        std::ranges::copy(endpoint.address.bytes, bytes.begin());
        bytes[16] = endpoint.address.v6 ? 6 : 4;
        bytes[17] = static_cast<std::uint8_t>(endpoint.port);
        bytes[18] = static_cast<std::uint8_t>(endpoint.port >> 8);
        return hash(std::span<const std::uint8_t>(bytes));
    }
};

}  // namespace quintarel::coordinator
