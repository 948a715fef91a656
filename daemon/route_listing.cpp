#include "daemon/route_listing.h"

#include "common/encoding.h"

#include <nlohmann/json.hpp>

namespace quintarel::daemon {
namespace {

using Json = nlohmann::ordered_json;

double milliseconds(std::chrono::microseconds rtt) {
    return static_cast<double>(rtt.count()) / 1000.0;
}

const char* natText(wireguard::NatMapping nat) {
    switch (nat) {
    case wireguard::NatMapping::Independent:
        return "easy";
    case wireguard::NatMapping::Dependent:
        return "hard";
    case wireguard::NatMapping::Unknown:
        break;
    }
    return "unknown";
}

const char* pathText(wireguard::RouteKind kind) {
    switch (kind) {
    case wireguard::RouteKind::Direct:
        return "direct";
    case wireguard::RouteKind::Searching:
        return "searching";
    case wireguard::RouteKind::Relay:
        break;
    }
    return "relay";
}

Json peerJson(const wireguard::PeerRoute& route, Instant now, std::chrono::system_clock::time_point wallNow) {
    const auto& figures = route.figures;
    Json peer;
    peer["public_key"] = toBase64(route.publicKey);
    peer["path"] = pathText(figures.kind);
    if (auto endpoint = figures.direct ? figures.direct : route.endpoint) {
        peer["endpoint"] = formatEndpoint(*endpoint);
    }
    if (figures.rtt) {
        peer["rtt_ms"] = milliseconds(*figures.rtt);
    }
    if (figures.relayRtt) {
        peer["relay_rtt_ms"] = milliseconds(*figures.relayRtt);
    }
    peer["path_changes"] = figures.changes;
    if (route.candidates) {
        auto since = wallNow - std::chrono::duration_cast<std::chrono::system_clock::duration>(now - figures.since);
        peer["since"] = static_cast<double>(
                            std::chrono::duration_cast<std::chrono::milliseconds>(since.time_since_epoch()).count()) /
                        1000.0;
    }
    Json candidates = Json::array();
    for (const auto& path : figures.paths) {
        Json candidate;
        candidate["endpoint"] = formatEndpoint(path.endpoint);
        candidate["proven"] = path.proven;
        candidate["reflexive"] = path.reflexive;
        if (path.rtt) {
            candidate["rtt_ms"] = milliseconds(*path.rtt);
        }
        candidates.push_back(std::move(candidate));
    }
    peer["candidates"] = std::move(candidates);
    return peer;
}

}  // namespace

std::string routeListing(bool direct, const std::optional<wireguard::RouteReport>& report,
                         std::chrono::system_clock::time_point wallNow) {
    Json listing;
    listing["direct"] = direct;
    listing["nat"] = natText(report ? report->nat : wireguard::NatMapping::Unknown);
    Json peers = Json::array();
    if (report) {
        for (const auto& route : report->peers) {
            peers.push_back(peerJson(route, report->now, wallNow));
        }
    }
    listing["peers"] = std::move(peers);
    return listing.dump();
}

}  // namespace quintarel::daemon
