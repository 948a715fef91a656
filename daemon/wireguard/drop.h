#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Why the engine refused a datagram from the network or a packet from the adapter. Each refusal is
// counted by its reason in the engine and, when the datagram is known to come from a peer or the
// packet was meant for one, in that peer; the counts are in the device's "get" lines (uapi.h) and
// summed up in the log (engine.h).
namespace quintarel::wireguard {

enum class Drop : std::uint8_t {
    // From the network, before the sender is known.
    NotWireGuard,  // no message type of the protocol, or not that type's size
    NoPrivateKey,  // a handshake message while the device has no key of its own
    BadMac1,
    UnderLoad,    // a handshake message without a valid mac2 under load: a cookie reply answers it
    RateLimited,  // an initiation over its source address's budget (handshake_limiter.h)
    BadHandshake,  // an initiation or response that does not decrypt, or whose key agreement fails
    UnknownPeer,   // an initiation from a key that is no peer's
    UnknownIndex,  // a response, cookie reply or transport message whose receiver index names nothing here
    // With a relay (Engine::setRelay): from an address that is neither the relay nor a direct path of
    // the peer it is for; counted in the device alone while no peer at all lists that address.
    PathNotAllowed,
    // From a peer.
    BadCookie,
    OldTimestamp,
    InitiationFlood,  // an initiation too soon after the peer's last one
    ExpiredSession,
    BadTag,
    ReplayedCounter,
    NotIp,  // a packet, decrypted or from the adapter, that is no IPv4 or IPv6 packet
    SourceNotAllowed,
    BroadcastOverLimit,  // either way (fan_out.h)
    // From the adapter.
    NoPeerForDestination,  // but for link-local multicast, which no peer is meant by (engine.cpp)
    QueueFull,    // the oldest packet waiting for a handshake, to make room
    NoHandshake,  // packets that waited for a handshake that never completed
};

inline constexpr std::size_t kDropReasons = static_cast<std::size_t>(Drop::NoHandshake) + 1;

// The reason in lowercase words joined by '_', as the "get" lines and the log show it.
std::string_view dropName(Drop reason);

class DropCounts {
public:
    void add(Drop reason, std::uint64_t count = 1) { counts_[static_cast<std::size_t>(reason)] += count; }
    std::uint64_t operator[](Drop reason) const { return counts_[static_cast<std::size_t>(reason)]; }
    bool empty() const;

    // Calls `each(reason, count)` for every reason counted at least once, in the order above.
    template <typename Each>
    void forEachCounted(Each&& each) const {
        for (std::size_t i = 0; i < kDropReasons; ++i) {
            if (counts_[i] != 0) {
                each(static_cast<Drop>(i), counts_[i]);
            }
        }
    }

    // "3 bad_mac1, 1 unknown_index".
    std::string summary() const;

private:
    std::array<std::uint64_t, kDropReasons> counts_{};
};

}  // namespace quintarel::wireguard
