#include "gui/servers/relay_endpoint.h"

#include "common/logger.h"
#include "gui/net/url_parts.h"
#include "gui/servers/address_choice.h"
#include "gui/servers/server_list.h"

#include "common/net/endpoint.h"

#include <algorithm>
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

namespace {

bool isLoopback(const IpAddress& address) {
    const auto& b = address.bytes;
    if (address.v6) {
        return std::all_of(b.begin(), b.end() - 1, [](auto x) { return x == 0; }) && b[15] == 1;
    }
    return b[0] == 127;
}

// Unspecified, multicast, broadcast or reserved, link-local, or the virtual LAN.
bool isNeverARelay(const IpAddress& address) {
    const auto& b = address.bytes;
    if (address.v6) {
        const bool unspecified = std::all_of(b.begin(), b.end(), [](auto x) { return x == 0; });
        return unspecified || b[0] == 0xff || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
    }
    return b[0] == 0 || b[0] >= 224 || (b[0] == 169 && b[1] == 254) || (b[0] == 10 && b[1] == 99 && b[2] == 0);
}

}  // namespace

bool isPlaceableRelay(std::string_view placed, std::string_view derived) {
    // parseEndpoint reads an IPv4-mapped address as the IPv4 one, so no rule is passed by the other
    // family's spelling; writing it back must give the same text, so nothing but the numeric form passes.
    const std::optional<Endpoint> endpoint = parseEndpoint(placed);
    if (!endpoint || endpoint->port == 0 || formatEndpoint(*endpoint) != placed || isNeverARelay(endpoint->address)) {
        return false;
    }
    if (!isLoopback(endpoint->address)) {
        return true;
    }
    const std::optional<Endpoint> own = parseEndpoint(derived);
    return own && isLoopback(own->address);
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
