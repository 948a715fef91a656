#include "gui/servers/relay_endpoint.h"

#include "common/logger.h"
#include "gui/net/url_parts.h"
#include "gui/servers/address_choice.h"
#include "gui/servers/server_list.h"

#include <string>

namespace quintarel::gui {

std::string urlHostName(std::string_view url) {
    auto parts = splitUrl(url);
    return parts ? parts->host : std::string();
}

std::string relayEndpointFor(std::string_view address) {
    // Appended piece by piece: GCC 12 takes "literal" + std::string for an overlapping copy in
    // optimised builds (-Werror=restrict).
    std::string endpoint;
    if (address.find(':') != std::string_view::npos) {
        endpoint.append("[").append(address).append("]");
    } else {
        endpoint.append(address);
    }
    return endpoint.append(kRelayPortSuffix);
}

std::string obtenerRelayIP(std::string_view baseURL, NameResolver& resolver) {
    std::string host = urlHostName(baseURL);
    if (isIpLiteral(host)) {
        return relayEndpointFor(host);
    }
    auto addresses = host.empty() ? Result<std::vector<std::string>>(fail("no host")) : resolver.lookup(host);
    std::optional<std::string> address = addresses ? chosenAddress(*addresses) : std::nullopt;
    if (!address) {
        logf("[WARN] No se pudo resolver {}, usando como fallback", host);
        return relayEndpointFor(host);
    }
    std::string endpoint = relayEndpointFor(*address);
    logf("[RELAY] Resuelto {} -> {}", host, endpoint);
    return endpoint;
}

}  // namespace quintarel::gui
