#pragma once

#include "gui/shell/page_assets.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quintarel::gui::windows {

// The origin the window serves its page at. The .invalid name never resolves, so a request to it that
// the window did not answer itself could not reach any server.
inline constexpr std::wstring_view kPageOrigin = L"https://app.quintarel.invalid/";
// What the web view is asked to hand over to the window: every request to that origin.
inline constexpr std::wstring_view kPageFilter = L"https://app.quintarel.invalid/*";

// Whether `uri` is on the page's origin.
bool isPageUri(std::wstring_view uri);

// The page file that `uri` names ("/" is "/index.html"; a query or fragment is ignored), when it is on
// the page's origin and the page has it.
std::optional<PageFile> pageFileForUri(std::span<const PageFile> page, std::wstring_view uri);

// The header lines of a response with this content type, as the web view takes them.
std::wstring responseHeaders(std::string_view mimeType);

}  // namespace quintarel::gui::windows
