#include "daemon/uapi_text.h"

#include "common/encoding.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <optional>
#include <utility>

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

namespace {

// "device_pubkey=<hex>" for the line "private_key=<hex>", so that a client can tell whose tunnel
// this is; nothing when the key does not read.
std::string devicePublicKeyLine(std::string_view privateKeyLine) {
    std::string_view hex = privateKeyLine.substr(privateKeyLine.find('=') + 1);
    if (hex.ends_with('\n')) {
        hex.remove_suffix(1);
    }
    std::optional<Bytes> bytes = fromHex(hex);
    std::string line;
    if (bytes && bytes->size() == Key{}.size()) {
        Key privateKey{};
        std::ranges::copy(*bytes, privateKey.begin());
        line = "device_pubkey=" + toHex(publicKeyFor(privateKey)) + "\n";
        sodium_memzero(privateKey.data(), privateKey.size());
    }
    if (bytes) {
        sodium_memzero(bytes->data(), bytes->size());
    }
    return line;
}

}  // namespace

std::string debugListing(std::string_view getText) {
    std::string listing;
    // The device's own key comes last among the device's lines, after those a listing always began with.
    std::string deviceKey;
    while (!getText.empty()) {
        std::size_t end = getText.find('\n');
        std::string_view line = getText.substr(0, end == std::string_view::npos ? getText.size() : end + 1);
        getText.remove_prefix(line.size());
        std::string_view key = line.substr(0, line.find('='));
        if (key == "private_key") {
            deviceKey = devicePublicKeyLine(line);
            continue;
        }
        if (key == "preshared_key") {
            continue;
        }
        if (key == "public_key") {
            listing.append(std::exchange(deviceKey, {}));
        }
        listing.append(line);
        if (listing.back() != '\n') {
            listing.push_back('\n');
        }
    }
    listing.append(deviceKey);
    listing.push_back('\n');
    return listing;
}

}  // namespace quintarel::daemon
