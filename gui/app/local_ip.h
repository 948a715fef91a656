#pragma once

#include "gui/servers/name_resolver.h"

#include <string>
#include <string_view>

namespace quintarel::gui {

// Shown when the system has no route to the probe address (for example, no network at start).
inline constexpr std::string_view kLocalIPWithoutRoute = "127.0.0.1";

// The local IPv4 address that routes to the Internet: the one the system picks for a UDP socket
// connected to `routeProbe` ("a.b.c.d:80", a name in it looked up through `resolver`); a UDP connect
// sends nothing. Without a route it logs a warning and gives kLocalIPWithoutRoute.
std::string getLocalIP(std::string_view routeProbe, NameResolver& resolver);

}  // namespace quintarel::gui
