#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quintarel::gui {

// What the daemon's "/routes" says of one peer: its path ("direct", "searching" or "relay") and the
// round trips measured on the direct path and through the relay.
struct PeerRoute {
    std::string path;
    std::optional<double> rttMs;
    std::optional<double> relayRttMs;
};

// The daemon's "/routes": whether it takes direct paths ("direct": true), this computer's NAT as its
// probes saw it ("easy", "hard", "unknown") and the peers by their Base64 public keys. Peers and
// values that do not read are left out.
struct RouteReport {
    bool direct = false;
    std::string nat;
    std::unordered_map<std::string, PeerRoute> peers;
};

// None when `body` is not a JSON object.
std::optional<RouteReport> readRouteReport(std::string_view body);

inline constexpr std::string_view kRoomRoutesEvent = "sala:rutas";

// The data of "sala:rutas" for the members with keys `members`: {"nat": "abierto" | "moderado" |
// "estricto" | "desconocido", "miembros": [{"pubkey", "ruta": "directo" | "servidor" | "buscando",
// "latencia_ms" when measured}]}, members the daemon does not list left out. `publicAddress`: this
// computer's local address is its public one, so an easy NAT is no NAT at all ("abierto").
nlohmann::json routesEventData(const RouteReport& report, const std::vector<std::string>& members, bool publicAddress);

}  // namespace quintarel::gui
