#pragma once

#include "common/result.h"
#include "gui/shell/bound_object.h"
#include "gui/shell/page_assets.h"
#include "gui/shell/window_shell.h"

#include <filesystem>
#include <functional>
#include <span>
#include <string>

namespace quintarel::gui::windows {

// Shows the user why the window cannot open: a title and a text.
using ErrorPresenter = std::function<void(const std::wstring& title, const std::wstring& text)>;

// Where the window finds what it needs from the system, and how it tells the user when that is missing.
struct WebViewSetup {
    std::filesystem::path loaderDll;       // WebView2Loader.dll beside the executable
    std::filesystem::path userDataFolder;  // the web view's profile: local storage lives there
    ErrorPresenter showError;              // a message box
};

// The setup of the installed program: the executable's folder and the user's local application data.
Result<WebViewSetup> installedSetup();

// runWindowShell on a WebView2 web view: the window serves `page` at its own origin and binds `app`.
// When the window cannot open (no loader, no runtime, the web view failing to start), `setup.showError`
// tells the user what to do, and the error is returned.
Status runWebViewShell(BoundObject& app, const WindowOptions& options, std::span<const PageFile> page,
                       const WebViewSetup& setup);

}  // namespace quintarel::gui::windows
