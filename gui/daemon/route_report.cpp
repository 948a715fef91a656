#include "gui/daemon/route_report.h"

namespace quintarel::gui {

namespace {

std::optional<double> milliseconds(const nlohmann::json& peer, const char* key) {
    const auto found = peer.find(key);
    if (found == peer.end() || !found->is_number() || found->get<double>() < 0) {
        return std::nullopt;
    }
    return found->get<double>();
}

std::string text(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The NAT in the words of game consoles.
std::string natWords(std::string_view nat, bool publicAddress) {
    if (nat == "easy") {
        return publicAddress ? "abierto" : "moderado";
    }
    return nat == "hard" ? "estricto" : "desconocido";
}

}  // namespace

std::optional<RouteReport> readRouteReport(std::string_view body) {
    const nlohmann::json listing = nlohmann::json::parse(body, nullptr, false);
    if (!listing.is_object()) {
        return std::nullopt;
    }
    const auto direct = listing.find("direct");
    RouteReport report{
        direct != listing.end() && direct->is_boolean() && direct->get<bool>(), text(listing, "nat"), {}};
    const auto peers = listing.find("peers");
    if (peers == listing.end() || !peers->is_array()) {
        return report;
    }
    for (const nlohmann::json& peer : *peers) {
        if (!peer.is_object()) {
            continue;
        }
        std::string key = text(peer, "public_key");
        std::string path = text(peer, "path");
        if (key.empty() || (path != "direct" && path != "searching" && path != "relay")) {
            continue;
        }
        report.peers[std::move(key)] =
            PeerRoute{std::move(path), milliseconds(peer, "rtt_ms"), milliseconds(peer, "relay_rtt_ms")};
    }
    return report;
}

nlohmann::json routesEventData(const RouteReport& report, const std::vector<std::string>& members, bool publicAddress) {
    nlohmann::json miembros = nlohmann::json::array();
    for (const std::string& key : members) {
        const auto found = report.peers.find(key);
        if (found == report.peers.end()) {
            continue;
        }
        const PeerRoute& route = found->second;
        nlohmann::json member{{"pubkey", key}};
        std::optional<double> rtt;
        if (route.path == "direct") {
            member["ruta"] = "directo";
            rtt = route.rttMs;
        } else if (route.path == "searching") {
            member["ruta"] = "buscando";
        } else {
            member["ruta"] = "servidor";
            rtt = route.relayRttMs;
        }
        if (rtt) {
            member["latencia_ms"] = *rtt;
        }
        miembros.push_back(std::move(member));
    }
    return {{"nat", natWords(report.nat, publicAddress)}, {"miembros", std::move(miembros)}};
}

}  // namespace quintarel::gui
