#include "gui/servers/relay_endpoint.h"

#include "common/logger.h"
#include "common/platform/inet.h"
#include "gui/net/url_parts.h"
#include "gui/servers/server_list.h"

#include <string>

namespace quintarel::gui {

namespace {

enum class Family { none, v4, v6 };

struct ParsedAddress {
    Family family = Family::none;
    std::string text;  // IPv4 dotted (also for an IPv4-mapped IPv6 address), IPv6 as given
};

ParsedAddress parseAddress(const std::string& text) {
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        return {Family::v4, text};
    }
    // A zone ("fe80::1%eth0") is not part of the address proper.
    std::string bare = text.substr(0, text.find('%'));
    in6_addr v6{};
    if (inet_pton(AF_INET6, bare.c_str(), &v6) != 1) {
        return {};
    }
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        char dotted[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &v6.s6_addr[12], dotted, sizeof dotted);
        return {Family::v4, dotted};
    }
    return {Family::v6, text};
}

}  // namespace

std::string urlHostName(std::string_view url) {
    auto parts = splitUrl(url);
    return parts ? parts->host : std::string();
}

std::string relayEndpointFor(std::string_view address) {
    if (address.find(':') != std::string_view::npos) {
        return "[" + std::string(address) + "]" + std::string(kRelayPortSuffix);
    }
    return std::string(address) + std::string(kRelayPortSuffix);
}

std::string obtenerRelayIP(std::string_view baseURL, NameResolver& resolver) {
    std::string host = urlHostName(baseURL);
    if (ParsedAddress literal = parseAddress(host); literal.family != Family::none) {
        return relayEndpointFor(host);
    }
    auto addresses = host.empty() ? Result<std::vector<std::string>>(fail("no host")) : resolver.lookup(host);
    if (!addresses || addresses->empty()) {
        logf("[WARN] No se pudo resolver {}, usando como fallback", host);
        return relayEndpointFor(host);
    }
    std::optional<ParsedAddress> chosen;
    for (const auto& text : *addresses) {
        ParsedAddress parsed = parseAddress(text);
        if (parsed.family == Family::v4) {
            chosen = parsed;
            break;
        }
    }
    std::string address = chosen ? chosen->text : addresses->front();
    std::string endpoint = relayEndpointFor(address);
    logf("[RELAY] Resuelto {} -> {}", host, endpoint);
    return endpoint;
}

}  // namespace quintarel::gui
