#pragma once

#include "common/net/endpoint.h"
#include "common/result.h"
#include "gui/servers/name_resolver.h"

#include <string_view>

namespace quintarel::gui {

// "host:port" ("[v6]:port" for an IPv6 literal) as the endpoint a datagram is sent to: an IP literal
// as it is, a host name looked up through `resolver`, which yields the address that chosenAddress
// picks. An IPv4-mapped address is the IPv4 one. The hellos to the relay and the local-IP probe go
// through here.
Result<Endpoint> resolveUdpDestination(std::string_view hostAndPort, NameResolver& resolver);

}  // namespace quintarel::gui
