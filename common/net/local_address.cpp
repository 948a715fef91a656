#include "common/net/local_address.h"

namespace quintarel {

std::optional<Endpoint> localAddress(std::string_view text) {
    const std::optional<Endpoint> endpoint = parseEndpoint(text);
    if (!endpoint || endpoint->port == 0) {
        return std::nullopt;
    }
    const auto& b = endpoint->address.bytes;
    if (endpoint->address.v6) {
        return (b[0] & 0xe0) == 0x20 ? endpoint : std::nullopt;
    }
    const bool roomNetwork = b[0] == 10 && b[1] == 99 && b[2] == 0;
    const bool privateNetwork =
        b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
    return privateNetwork && !roomNetwork ? endpoint : std::nullopt;
}

}  // namespace quintarel
