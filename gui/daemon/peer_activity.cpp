#include "gui/daemon/peer_activity.h"

#include "common/encoding.h"

#include <charconv>

namespace quintarel::gui {
namespace {

constexpr std::size_t kKeyBytes = 32;

void readNumber(std::string_view text, std::int64_t& out) {
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc{} && end == text.data() + text.size()) {
        out = value;
    }
}

}  // namespace

std::unordered_map<std::string, PeerActivity> readPeerActivity(std::string_view listing) {
    std::unordered_map<std::string, PeerActivity> peers;
    PeerActivity* current = nullptr;
    while (!listing.empty()) {
        const std::size_t end = listing.find('\n');
        std::string_view line = listing.substr(0, end);
        listing.remove_prefix(end == std::string_view::npos ? listing.size() : end + 1);
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        const std::string_view key = line.substr(0, equals);
        const std::string_view value = line.substr(equals + 1);
        if (key == "public_key") {
            const auto bytes = fromHex(value);
            current = bytes && bytes->size() == kKeyBytes ? &peers[toBase64(*bytes)] : nullptr;
        } else if (current != nullptr && key == "last_handshake_time_sec") {
            readNumber(value, current->lastHandshakeSec);
        } else if (current != nullptr && key == "round_trip_usec") {
            std::int64_t usec = -1;
            readNumber(value, usec);
            if (usec >= 0) {
                current->roundTripUsec = usec;
            }
        }
    }
    return peers;
}

}  // namespace quintarel::gui
