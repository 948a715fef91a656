#include "daemon/uapi_text.h"

#include "common/encoding.h"

#include <fmt/format.h>

namespace quintarel::daemon {

std::string deviceText(std::string_view privateKeyHex) {
    return fmt::format("private_key={}\nlisten_port={}\n", privateKeyHex, kListenPort);
}

std::string peerText(const Key& publicKey, std::string_view endpoint, std::string_view virtualIP) {
    return fmt::format("public_key={}\nendpoint={}\nallowed_ip={}/32\npersistent_keepalive_interval={}\n",
                       toHex(publicKey), endpoint, virtualIP, kPersistentKeepalive);
}

std::string removePeerText(const Key& publicKey) {
    return fmt::format("public_key={}\nremove=true\n", toHex(publicKey));
}

std::string debugListing(std::string_view getText) {
    std::string listing;
    while (!getText.empty()) {
        std::size_t end = getText.find('\n');
        std::string_view line = getText.substr(0, end == std::string_view::npos ? getText.size() : end + 1);
        getText.remove_prefix(line.size());
        std::string_view key = line.substr(0, line.find('='));
        if (key == "private_key" || key == "preshared_key") {
            continue;
        }
        listing.append(line);
        if (listing.back() != '\n') {
            listing.push_back('\n');
        }
    }
    listing.push_back('\n');
    return listing;
}

}  // namespace quintarel::daemon
