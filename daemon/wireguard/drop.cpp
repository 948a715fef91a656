/*
 * Turns refusal reasons and their counters into text for the log and the "get" lines. summary
 * walks the nonzero counters through forEachCounted and names each with dropName, so its order is
 * that of the enum.
 */
#include "daemon/wireguard/drop.h"

#include <fmt/format.h>

#include <algorithm>

namespace quintarel::wireguard {

// The views point to string literals and stay valid for the whole run. A new reason needs its own
// case here.
std::string_view dropName(Drop reason) {
    switch (reason) {
        case Drop::NotWireGuard:
            return "not_wireguard";
        case Drop::NoPrivateKey:
            return "no_private_key";
        case Drop::BadMac1:
            return "bad_mac1";
        case Drop::UnderLoad:
            return "under_load";
        case Drop::RateLimited:
            return "rate_limited";
        case Drop::BadHandshake:
            return "bad_handshake";
        case Drop::UnknownPeer:
            return "unknown_peer";
        case Drop::UnknownIndex:
            return "unknown_index";
        case Drop::PathNotAllowed:
            return "path_not_allowed";
        case Drop::BadCookie:
            return "bad_cookie";
        case Drop::OldTimestamp:
            return "old_timestamp";
        case Drop::InitiationFlood:
            return "initiation_flood";
        case Drop::ExpiredSession:
            return "expired_session";
        case Drop::BadTag:
            return "bad_tag";
        case Drop::ReplayedCounter:
            return "replayed_counter";
        case Drop::NotIp:
            return "not_ip";
        case Drop::SourceNotAllowed:
            return "source_not_allowed";
        case Drop::BroadcastOverLimit:
            return "broadcast_over_limit";
        case Drop::NoPeerForDestination:
            return "no_peer_for_destination";
        case Drop::QueueFull:
            return "queue_full";
        case Drop::NoHandshake:
            return "no_handshake";
    }
    // Reached only by a value outside the cases above; the switch has no default, so compilers can
    // warn about an enumerator left out.
    return "unknown";
}

bool DropCounts::empty() const {
    return std::all_of(counts_.begin(), counts_.end(), [](std::uint64_t count) { return count == 0; });
}

std::string DropCounts::summary() const {
    std::string text;
    forEachCounted([&text](Drop reason, std::uint64_t count) {
        // The separator depends on whether text exists yet, so the first entry gets none: "3
        // bad_mac1" is followed by ", 1 unknown_index". With no counts the result is empty.
        text += fmt::format("{}{} {}", text.empty() ? "" : ", ", count, dropName(reason));
    });
    return text;
}

}  // namespace quintarel::wireguard
