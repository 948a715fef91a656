#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quintarel::gui {

// What the daemon's "/debug" listing says of one peer. Its received bytes are left out: a completed
// handshake already means the peer answered, and a byte count says nothing of when without an earlier one.
struct PeerActivity {
    std::int64_t lastHandshakeSec = 0;  // Unix time of the last handshake; 0: none yet
    // The path's round trip as this computer's tunnel timed its last handshake ("round_trip_usec");
    // none until a handshake completed with a timing.
    std::optional<std::int64_t> roundTripUsec;
};

// The peers of a "/debug" listing (the tunnel's text of "get": `public_key=<hex>` opens a peer, whose
// lines follow until the next one), keyed by the Base64 public key the coordination service uses. Lines
// of the device, unknown keys, values that do not read, and a peer whose key is not 32 bytes of hex are
// left out.
std::unordered_map<std::string, PeerActivity> readPeerActivity(std::string_view listing);

}  // namespace quintarel::gui
