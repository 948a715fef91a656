#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quintarel::gui {

// The public key, in the coordination service's Base64, of the tunnel a "/debug" listing describes:
// its device line `device_pubkey=<hex>`, before the first peer. None when the listing has no such
// line or its key is not 32 bytes of hex.
std::optional<std::string> tunnelPublicKey(std::string_view listing);

}  // namespace quintarel::gui
