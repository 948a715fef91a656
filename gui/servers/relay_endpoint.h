#pragma once

#include "gui/servers/name_resolver.h"

#include <string>
#include <string_view>

namespace quintarel::gui {

// The relay endpoint of a base URL ("http://..." or "https://..."): the relay lives on the
// coordination server's host and listens on UDP 51820 whatever the base URL's port.
// - An IP literal host is used as it is, with no lookup and no log line.
// - A name is looked up: the first IPv4 address in the resolver's order (an IPv4-mapped IPv6 address
//   counts, written dotted), else the first address; logs "[RELAY] Resuelto %s -> %s".
// - A failed or empty lookup logs "[WARN] No se pudo resolver %s, usando como fallback" and keeps the
//   host name.
// An IPv6 address is written in brackets ("[2001:db8::1]:51820") so that the endpoint stays a valid
// UDP address for the hello datagrams and the tunnel's peers.
std::string obtenerRelayIP(std::string_view baseURL, NameResolver& resolver);

// The host name of a URL without port and without the brackets of an IPv6 literal; empty when the
// URL cannot be parsed.
std::string urlHostName(std::string_view url);

// An address or host name joined with ":51820", IPv6 addresses in brackets.
std::string relayEndpointFor(std::string_view address);

// Whether the "relay" a service places a room on may take the session's hellos and tunnel instead of
// `derived`, the relay at the API host's address: a numeric endpoint as the daemon's "/up" takes it
// ("192.0.2.1:51820" or "[2001:db8::1]:51820"), never unspecified, multicast, broadcast or reserved,
// link-local or in the virtual LAN (10.99.0.0/24), and loopback only when `derived` is loopback too,
// so that neither the service nor anyone on a plain-HTTP path can aim the datagrams at this
// computer, its link or the tunnel.
bool isPlaceableRelay(std::string_view placed, std::string_view derived);

}  // namespace quintarel::gui
