/*
 * Recognises, splits and builds the text datagram with which a member reveals its address. Parsing
 * works on views into the datagram and copies the fields into strings only after all four have
 * passed, so a Hello does not depend on the receive buffer. Formatting joins the fields without
 * checking them.
 */
#include "coordinator/hello.h"

#include <array>

namespace quintarel::coordinator {

namespace {

std::string_view asText(std::span<const std::uint8_t> datagram) {
    return {reinterpret_cast<const char*>(datagram.data()), datagram.size()};
}

}  // namespace

bool looksLikeHello(std::span<const std::uint8_t> datagram) {
    return asText(datagram).starts_with(kHelloPrefix);
}

std::optional<Hello> parseHello(std::span<const std::uint8_t> datagram) {
    std::string_view rest = asText(datagram);
    if (!rest.starts_with(kHelloPrefix)) {
        return std::nullopt;
    }
    rest.remove_prefix(kHelloPrefix.size());
    std::array<std::string_view, 4> fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::size_t colon = rest.find(':');
        const bool last = i + 1 == fields.size();
        // A colon must follow each of the first three fields and none may follow the fourth:
        // "a:b:c" fails at its third field, "a:b:c:d:e" at its fourth.
        if (last != (colon == std::string_view::npos)) {
            return std::nullopt;
        }
        fields[i] = rest.substr(0, colon);
        if (fields[i].empty()) {
            return std::nullopt;
        }
        rest = last ? std::string_view{} : rest.substr(colon + 1);
    }
    return Hello{std::string(fields[0]), std::string(fields[1]), std::string(fields[2]), std::string(fields[3])};
}

std::string formatHello(const Hello& hello) {
    return std::string(kHelloPrefix) + hello.code + ":" + hello.role + ":" + hello.pubkey + ":" + hello.udpToken;
}

}  // namespace quintarel::coordinator
