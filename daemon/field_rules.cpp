#include "daemon/field_rules.h"

#include "common/encoding.h"
#include "common/net/local_address.h"
#include "common/platform/inet.h"

#include <algorithm>
#include <array>
#include <string>

namespace quintarel::daemon {
namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// A decimal number without sign or leading zeros, at most `maxDigits` long, within [min, max].
bool isDecimalInRange(std::string_view text, std::size_t maxDigits, unsigned min, unsigned max) {
    if (text.empty() || text.size() > maxDigits || !std::all_of(text.begin(), text.end(), isDigit)) {
        return false;
    }
    if (text.size() > 1 && text.front() == '0') {
        return false;
    }
    unsigned value = 0;
    for (char c : text) {
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= min && value <= max;
}

}  // namespace

bool isDottedIPv4(std::string_view text) {
    for (int part = 0; part < 4; ++part) {
        std::size_t dot = text.find('.');
        bool last = part == 3;
        if (last != (dot == std::string_view::npos)) {
            return false;
        }
        std::string_view number = last ? text : text.substr(0, dot);
        if (!isDecimalInRange(number, 3, 0, 255)) {
            return false;
        }
        if (!last) {
            text.remove_prefix(dot + 1);
        }
    }
    return true;
}

bool isVirtualLanAddress(std::string_view text) {
    constexpr std::string_view kPrefix = "10.99.0.";
    return isDottedIPv4(text) && text.starts_with(kPrefix) && isDecimalInRange(text.substr(kPrefix.size()), 3, 1, 254);
}

bool isHexKey(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

bool isNumericEndpoint(std::string_view text) {
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || !isDecimalInRange(text.substr(colon + 1), 5, 1, 65535)) {
        return false;
    }
    std::string_view host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        // inet_pton refuses zone suffixes, white space and everything else that is not an address.
        std::string address(host.substr(1, host.size() - 2));
        in6_addr parsed{};
        return address.find('\0') == std::string::npos && ::inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
    }
    return isDottedIPv4(host);
}
std::optional<Endpoint> directCandidate(std::string_view text) {
    if (!isNumericEndpoint(text)) {
        return std::nullopt;
    }
    auto endpoint = parseEndpoint(text);
    return endpoint && isDirectCandidate(*endpoint) ? endpoint : std::nullopt;
}

bool isRelayHello(std::string_view text) {
    constexpr std::string_view kPrefix = "Quintarel_HELLO:";
    if (!text.starts_with(kPrefix)) {
        return false;
    }
    text.remove_prefix(kPrefix.size());
    std::array<std::string_view, 4> fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        std::size_t colon = text.find(':');
        bool last = i + 1 == fields.size();
        if (last != (colon == std::string_view::npos)) {
            return false;
        }
        fields[i] = text.substr(0, colon);
        text = last ? std::string_view{} : text.substr(colon + 1);
    }
    const auto& [code, role, key, token] = fields;
    bool codeOk = !code.empty() && code.size() <= 16 &&
                  std::all_of(code.begin(), code.end(), [](char c) { return isDigit(c) || (c >= 'A' && c <= 'Z'); });
    bool tokenOk = !token.empty() && token.size() <= 128 &&
                   std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < 0x7f; });
    return codeOk && (role == "HOST" || role == "CLIENTE") && decodePublicKey(key).has_value() && tokenOk;
}

std::optional<Key> relayHelloPublicKey(std::string_view text) {
    if (!isRelayHello(text)) {
        return std::nullopt;
    }
    // The key is the fourth field, the prefix counting as the first.
    for (int field = 0; field < 3; ++field) {
        text.remove_prefix(text.find(':') + 1);
    }
    return decodePublicKey(text.substr(0, text.find(':')));
}

std::optional<Key> decodePublicKey(std::string_view text) {
    auto bytes = fromBase64(text);
    if (!bytes || bytes->size() != Key{}.size()) {
        return std::nullopt;
    }
    Key key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

}  // namespace quintarel::daemon
