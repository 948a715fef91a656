#pragma once

#include "gui/shell/page_assets.h"

#include <webkit2/webkit2.h>

#include <optional>
#include <span>
#include <string_view>

namespace quintarel::gui {

inline constexpr std::string_view kPageUri = "app://localhost/";

// The page file that a request path names; "/" is "/index.html". Nothing else is served.
std::optional<PageFile> findPageFile(std::span<const PageFile> page, std::string_view path);

// Serves `page` at app://localhost/ in `context`, with their MIME types, and 404 for anything else. The
// scheme counts as secure and CORS-enabled, so the page gets what a secure origin may use (clipboard,
// local storage). `page` must outlive the context.
void registerAppScheme(WebKitWebContext* context, std::span<const PageFile> page);

}  // namespace quintarel::gui
