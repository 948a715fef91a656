#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quintarel::http {

// One query pair, decoded.
using QueryPair = std::pair<std::string, std::string>;

// Splits a query into its pairs, decoding "%XX" and '+' as a space, in order. Empty items ("a&&b")
// are skipped; an item without '=' has an empty value.
std::vector<QueryPair> parseQuery(std::string_view query);

// The first value of `name` among pairs from parseQuery.
std::optional<std::string> queryValue(const std::vector<QueryPair>& pairs, std::string_view name);

// Decodes "%XX" sequences; a malformed one stays as it is.
std::string percentDecode(std::string_view text, bool plusIsSpace);

}  // namespace quintarel::http
