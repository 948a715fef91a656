#pragma once

#include "common/net/endpoint.h"
#include "common/result.h"

#include <string_view>
#include <vector>

namespace quintarel::gui::platform {

// The IPv4 and IPv6 addresses the system's resolver gives for `host`, in its order, each as often as
// the resolver lists it; a failure reads "lookup <host>: <reason>".
Result<std::vector<IpAddress>> lookupAddresses(std::string_view host);

}  // namespace quintarel::gui::platform
