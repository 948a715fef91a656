#pragma once

#include <charconv>
#include <optional>
#include <string_view>

namespace quintarel::wireguard {

// The whole of `text` as a decimal number of type Number; none for anything else (sign, space, a
// value out of range, trailing text).
template <typename Number>
std::optional<Number> parseNumber(std::string_view text) {
    Number value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace quintarel::wireguard
