#include "gui/net/url_parts.h"

#include "common/platform/windows/wide_text.h"
#include "gui/net/platform/windows/bracketed_host.h"

#include <windows.h>
#include <winhttp.h>

namespace quintarel::gui {

// WinHTTP's own parser, the one its requests go by; it knows the http and https schemes only, the
// only ones the session client uses.
std::optional<UrlParts> splitUrl(std::string_view text) {
    const std::wstring wide = windows::widen(text);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    // Lengths of -1 ask for pointers into `wide` rather than copies.
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    if (wide.empty() || ::WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts) == FALSE ||
        parts.lpszScheme == nullptr || parts.lpszHostName == nullptr) {
        return std::nullopt;
    }
    std::string scheme = windows::narrow(std::wstring_view(parts.lpszScheme, parts.dwSchemeLength));
    std::string host = windows::narrow(std::wstring_view(parts.lpszHostName, parts.dwHostNameLength));
    for (char& c : scheme) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    if (auto literal = bracketedHost(wide)) {
        host = windows::narrow(literal->address);
    } else if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return UrlParts{std::move(scheme), std::move(host)};
}

}  // namespace quintarel::gui
