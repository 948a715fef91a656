#include "gui/app/udp_destination.h"

#include "gui/servers/address_choice.h"

#include <optional>
#include <string>

namespace quintarel::gui {

Result<Endpoint> resolveUdpDestination(std::string_view hostAndPort, NameResolver& resolver) {
    const auto colon = hostAndPort.rfind(':');
    if (colon == std::string_view::npos) {
        return fail("falta el puerto en la dirección " + std::string(hostAndPort));
    }
    std::string_view host = hostAndPort.substr(0, colon);
    const std::optional<std::uint16_t> port = parsePort(hostAndPort.substr(colon + 1));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    if (!port || host.empty()) {
        return fail("dirección UDP no válida: " + std::string(hostAndPort));
    }

    std::optional<IpAddress> address = parseIpAddress(host);
    if (!address) {
        auto found = resolver.lookup(host);
        if (!found) {
            return fail(found.error());
        }
        std::optional<std::string> chosen = chosenAddress(*found);
        address = chosen ? parseIpAddress(*chosen) : std::nullopt;
        if (!address) {
            return fail("lookup " + std::string(host) + ": sin direcciones");
        }
    }
    return unmapped(Endpoint{*address, *port});
}

}  // namespace quintarel::gui
