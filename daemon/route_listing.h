#pragma once

#include "daemon/wireguard/route_report.h"

#include <chrono>
#include <optional>
#include <string>

namespace quintarel::daemon {

// The body of "/routes", one JSON object:
//   "direct"  whether the device takes direct paths (false for a device without them)
//   "nat"     "easy" (the pongs of different peers saw one address), "hard" (they saw different
//             ones), "unknown" (fewer than two peers answered directly)
//   "peers"   one object per peer: "public_key" (standard Base64); "path": "direct", "searching"
//             (bursts of probes under way) or "relay"; "endpoint" where its datagrams go (the direct
//             path, or the relay); "rtt_ms" of the direct path and "relay_rtt_ms" of the relay, each
//             left out until measured; "path_changes"; "since", the time of the last change in
//             seconds since 1970; "candidates", each with "endpoint", "proven", "reflexive" and
//             "rtt_ms" once measured
// `report` is empty without a tunnel or for a device without direct paths; `wallNow` is the wall
// time at report->now.
std::string routeListing(bool direct, const std::optional<wireguard::RouteReport>& report,
                         std::chrono::system_clock::time_point wallNow);

}  // namespace quintarel::daemon
