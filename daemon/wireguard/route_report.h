#pragma once

#include "common/instant.h"
#include "common/keys.h"
#include "common/net/endpoint.h"
#include "daemon/wireguard/path_selector.h"

#include <optional>
#include <vector>

namespace quintarel::wireguard {

// One peer's route as the probes see it.
struct PeerRoute {
    Key publicKey{};
    // The relay, or the endpoint of a peer without candidates.
    std::optional<Endpoint> endpoint;
    bool candidates = false;
    RouteFigures figures;
};

// What the pongs say of this computer's NAT: the same address for every peer (its mapping does not
// depend on the destination), a different one per peer, or not enough pongs to tell.
enum class NatMapping { Unknown, Independent, Dependent };

struct RouteReport {
    std::vector<PeerRoute> peers;
    NatMapping nat = NatMapping::Unknown;
    // The engine's clock when the report was made, which the figures' instants are on.
    Instant now{};
};

}  // namespace quintarel::wireguard
