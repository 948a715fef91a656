#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quintarel::gui {

// An IPv6 literal host ("http://[2001:db8::5]:8000/path"), which some WinHTTP versions split at its
// first colon: the address without brackets and the port written after it, if any.
struct BracketedHost {
    std::wstring address;
    std::optional<std::uint16_t> port;
};

// None when the URL's authority does not start with a bracketed host; an invalid port gives none too,
// leaving the URL to WinHTTP's own checks.
std::optional<BracketedHost> bracketedHost(std::wstring_view url);

}  // namespace quintarel::gui
