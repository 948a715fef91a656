#include "gui/net/platform/windows/bracketed_host.h"

namespace quintarel::gui {

std::optional<BracketedHost> bracketedHost(std::wstring_view url) {
    const auto schemeEnd = url.find(L"://");
    if (schemeEnd == std::wstring_view::npos) {
        return std::nullopt;
    }
    std::wstring_view authority = url.substr(schemeEnd + 3);
    authority = authority.substr(0, authority.find_first_of(L"/?#"));
    if (const auto at = authority.rfind(L'@'); at != std::wstring_view::npos) {
        authority = authority.substr(at + 1);
    }
    const auto close = authority.find(L']');
    if (!authority.starts_with(L'[') || close == std::wstring_view::npos || close == 1) {
        return std::nullopt;
    }
    BracketedHost host{std::wstring(authority.substr(1, close - 1)), std::nullopt};
    std::wstring_view rest = authority.substr(close + 1);
    if (rest.empty()) {
        return host;
    }
    if (!rest.starts_with(L':') || rest.size() < 2 || rest.size() > 6) {
        return std::nullopt;
    }
    unsigned port = 0;
    for (wchar_t c : rest.substr(1)) {
        if (c < L'0' || c > L'9') {
            return std::nullopt;
        }
        port = port * 10 + static_cast<unsigned>(c - L'0');
    }
    if (port > 65535) {
        return std::nullopt;
    }
    host.port = static_cast<std::uint16_t>(port);
    return host;
}

}  // namespace quintarel::gui
