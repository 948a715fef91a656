#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quintarel::gui {

// The addresses of the coordination service's requests. `base` is the base URL (no closing slash);
// the room code is one percent-encoded path segment and query values are encoded as query components.

// POST: base + "/crear".
std::string createURL(std::string_view base);
// POST: base + "/unirse/" + code.
std::string joinURL(std::string_view base, std::string_view codigo);
// GET: base + "/estado/" + code.
std::string stateURL(std::string_view base, std::string_view codigo);
// GET, room watch: the room state once its change counter differs from `cambios`, or after the
// server's wait: "%s/estado/%s?esperar=%d".
std::string watchURL(std::string_view base, std::string_view codigo, std::uint64_t cambios);
// DELETE, leave: "%s/cerrar/%s?pubkey=%s".
std::string leaveURL(std::string_view base, std::string_view codigo, std::string_view pubkey);
// DELETE, close: "%s/cerrar/%s?admin_token=%s".
std::string closeURL(std::string_view base, std::string_view codigo, std::string_view adminToken);
// DELETE, expel: "%s/cerrar/%s?admin_token=%s&pubkey=%s".
std::string expelURL(std::string_view base, std::string_view codigo, std::string_view adminToken,
                     std::string_view pubkey);

}  // namespace quintarel::gui
