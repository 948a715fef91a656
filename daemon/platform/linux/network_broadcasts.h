#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quintarel::daemon::linux_backend {

// The broadcast addresses of this computer's IPv4 networks of /30 or wider on broadcast-capable
// interfaces that are up, but those of `adapter`: where a program that broadcasts on "its" LAN
// (192.168.1.255) sends. Dotted, sorted, each once; none when the interfaces cannot be read.
std::vector<std::string> otherBroadcastAddresses(std::string_view adapter);

}  // namespace quintarel::daemon::linux_backend
