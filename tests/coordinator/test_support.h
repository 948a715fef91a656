#pragma once

#include "common/encoding.h"
#include "common/keys.h"
#include "common/net/endpoint.h"
#include "coordinator/room_table.h"
#include "tests/support/fake_clock.h"
#include "tests/support/wireguard_datagrams.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>

namespace quintarel::coordinator::testing {

using quintarel::testing::FakeClock;
using quintarel::testing::TickingClock;

// A numeric address and a port.
inline Endpoint endpoint(const std::string& address, std::uint16_t port) {
    const std::optional<IpAddress> parsed = parseIpAddress(address);
    if (!parsed) {
        throw std::invalid_argument("not a numeric address: " + address);
    }
    return Endpoint{*parsed, port};
}

// A member's address as the relay sees it: IPv4 also when it came IPv4-mapped.
inline Endpoint peer(const std::string& address, std::uint16_t port) {
    const Endpoint given = endpoint(address, port);
    return Endpoint{unmapped(given.address), given.port};
}

// A member's record as the session client sends it.
inline PlayerInfo playerFor(const KeyPair& keys, std::string nombre) {
    PlayerInfo player;
    player.publicKey = keys.publicKey;
    player.pubkey = toBase64(keys.publicKey);
    player.nombre = std::move(nombre);
    player.endpointLocal = "192.168.1.10:51820";
    player.publicIp = "203.0.113.7";
    return player;
}

using quintarel::testing::cookieReply;
using quintarel::testing::initiation;
using quintarel::testing::putIndex;
using quintarel::testing::response;
using quintarel::testing::transport;

}  // namespace quintarel::coordinator::testing
