#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quintarel::gui {

// The parts of an absolute URL that the session client checks: the scheme in lower case and the host,
// an IPv6 literal without its brackets.
struct UrlParts {
    std::string scheme;
    std::string host;
};

// None when `url` is not an absolute URL with a scheme and an authority that the system's URL parser
// accepts.
std::optional<UrlParts> splitUrl(std::string_view url);

}  // namespace quintarel::gui
