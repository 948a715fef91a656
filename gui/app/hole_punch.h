#pragma once

#include "gui/protocol/jugador.h"
#include "gui/servers/name_resolver.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quintarel::gui {

struct HelloOptions {
    // The tunnel's port, which the hellos open in every NAT on the way.
    std::uint16_t port = 51820;
    std::chrono::milliseconds gap{10};
};

inline constexpr int kHelloCount = 5;

// Sends the hello datagram five times from local UDP `options.port` (an ephemeral port when that one
// is taken) to the relay endpoint, a name in it looked up through `resolver`, pausing after each, and
// closes the socket before returning so that the tunnel can bind the port. Failures are logged and
// swallowed. Returns `relayEndpoint` unchanged: the endpoint through which every peer is reached.
// `apiBase` is accepted and not used.
std::string perforarCGNAT(std::string_view apiBase, const std::string& relayEndpoint, std::string_view code,
                          std::string_view role, std::string_view pubkey, std::string_view udpToken,
                          NameResolver& resolver, const HelloOptions& options = {});

// The WireGuard endpoint of a member: always the relay endpoint, whatever addresses its record holds.
std::string elegirEndpoint(const std::string& relayEndpoint, const jugadorServidor& player);

}  // namespace quintarel::gui
