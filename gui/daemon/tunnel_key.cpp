#include "gui/daemon/tunnel_key.h"

#include "common/encoding.h"

namespace quintarel::gui {

std::optional<std::string> tunnelPublicKey(std::string_view listing) {
    constexpr std::string_view kPrefix = "device_pubkey=";
    constexpr std::size_t kKeyBytes = 32;
    while (!listing.empty()) {
        const std::size_t end = listing.find('\n');
        const std::string_view line = listing.substr(0, end);
        listing.remove_prefix(end == std::string_view::npos ? listing.size() : end + 1);
        if (line.starts_with("public_key=")) {
            // The peers' part: the device's lines are over.
            return std::nullopt;
        }
        if (line.starts_with(kPrefix)) {
            std::optional<Bytes> bytes = fromHex(line.substr(kPrefix.size()));
            if (!bytes || bytes->size() != kKeyBytes) {
                return std::nullopt;
            }
            return toBase64(*bytes);
        }
    }
    return std::nullopt;
}

}  // namespace quintarel::gui
