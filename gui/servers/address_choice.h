#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quintarel::gui {

// Whether `text` is an IP address literal rather than a name; an IPv6 zone ("fe80::1%eth0") is allowed.
bool isIpLiteral(std::string_view text);

// The one address a name lookup stands for, wherever the session client looks a name up: the first
// IPv4 address in the resolver's order (an IPv4-mapped IPv6 address counts, written dotted), else the
// first address as the resolver gave it; none when there is no address.
std::optional<std::string> chosenAddress(const std::vector<std::string>& addresses);

}  // namespace quintarel::gui
