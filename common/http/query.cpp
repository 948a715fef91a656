/*
 * Turns the raw text after a URL's '?' into decoded pairs and looks values up among them. The
 * query is split at '&' and '=' first and each part decoded afterwards, so an escaped separator
 * stays data: "a=1%262" gives the value "1&2".
 */
#include "common/http/query.h"

namespace quintarel::http {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

std::string percentDecode(std::string_view text, bool plusIsSpace) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Both digits must lie inside the text, so "%4" at the end is copied as it is. Decoded
        // output is not scanned again: "%2541" becomes "%41".
        if (c == '%' && i + 2 < text.size()) {
            const int high = hexValue(text[i + 1]);
            const int low = hexValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(plusIsSpace && c == '+' ? ' ' : c);
    }
    return out;
}

std::vector<QueryPair> parseQuery(std::string_view query) {
    std::vector<QueryPair> pairs;
    while (!query.empty()) {
        const std::size_t end = query.find('&');
        const std::string_view item = query.substr(0, end);
        if (!item.empty()) {
            // Only the first '=' separates, so "a=b=c" has the key "a" and the value "b=c".
            const std::size_t equals = item.find('=');
            std::string_view key = item.substr(0, equals);
            std::string_view value = equals == std::string_view::npos ? std::string_view() : item.substr(equals + 1);
            pairs.emplace_back(percentDecode(key, true), percentDecode(value, true));
        }
        if (end == std::string_view::npos) {
            break;
        }
        query.remove_prefix(end + 1);
    }
    return pairs;
}

// Names compare case-sensitively. No match gives nullopt, which differs from a pair with an empty
// value.
std::optional<std::string> queryValue(const std::vector<QueryPair>& pairs, std::string_view name) {
    for (const auto& [key, value] : pairs) {
        if (key == name) {
            return value;
        }
    }
    return std::nullopt;
}

}  // namespace quintarel::http
