#include "gui/app/local_addresses.h"

#include "common/net/local_address.h"
#include "gui/app/platform/udp.h"

#include <optional>

namespace quintarel::gui {

namespace {

// Any global IPv6 address: a UDP socket connected to it shows the source the default route picks,
// and sends nothing.
constexpr std::string_view kIpv6RouteProbe = "[2000::1]:9";

}  // namespace

std::vector<std::string> directLocalAddresses(std::string_view localIP, std::uint16_t tunnelPort) {
    std::vector<std::string> addresses;
    const auto take = [&](std::optional<IpAddress> address) {
        if (!address) {
            return;
        }
        if (std::optional<Endpoint> local = localAddress(formatEndpoint(Endpoint{*address, tunnelPort}))) {
            addresses.push_back(formatEndpoint(*local));
        }
    };
    take(parseIpAddress(localIP));
    if (const std::optional<Endpoint> probe = parseEndpoint(kIpv6RouteProbe)) {
        if (Result<std::string> v6 = platform::localAddressTowards(*probe)) {
            take(parseIpAddress(*v6));
        }
    }
    return addresses;
}

}  // namespace quintarel::gui
