#pragma once

#include "common/result.h"
#include "gui/shell/bound_object.h"
#include "gui/shell/window_shell.h"

#include <span>
#include <string_view>

namespace quintarel::gui {

// One file of a page built into the program, served at app://localhost<path>.
struct PageFile {
    std::string_view path;      // "/index.html"
    std::string_view mimeType;  // "text/html; charset=utf-8"
    std::string_view content;
};

// index.html, style.css and app.js of gui/frontend, as they were when the program was built.
std::span<const PageFile> builtInPage();

// runWindowShell serving `page` instead of the built-in page; "/" is its "/index.html".
Status runWindowShell(BoundObject& app, const WindowOptions& options, std::span<const PageFile> page);

}  // namespace quintarel::gui
