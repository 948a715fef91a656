#include "gui/daemon/tunnel_key.h"

#include "common/encoding.h"
#include "common/keys.h"

#include <sodium.h>

#include <algorithm>

namespace quintarel::gui {

std::optional<std::string> tunnelPublicKey(std::string_view listing) {
    constexpr std::string_view kPrefix = "private_key=";
    while (!listing.empty()) {
        const std::size_t end = listing.find('\n');
        const std::string_view line = listing.substr(0, end);
        listing.remove_prefix(end == std::string_view::npos ? listing.size() : end + 1);
        if (line.starts_with("public_key=")) {
            // The peers' part: the device's lines are over.
            return std::nullopt;
        }
        if (!line.starts_with(kPrefix)) {
            continue;
        }
        std::optional<Bytes> bytes = fromHex(line.substr(kPrefix.size()));
        if (!bytes) {
            return std::nullopt;
        }
        std::optional<std::string> publicKey;
        if (bytes->size() == Key{}.size()) {
            Key privateKey{};
            std::ranges::copy(*bytes, privateKey.begin());
            publicKey = toBase64(publicKeyFor(privateKey));
            sodium_memzero(privateKey.data(), privateKey.size());
        }
        sodium_memzero(bytes->data(), bytes->size());
        return publicKey;
    }
    return std::nullopt;
}

}  // namespace quintarel::gui
