#pragma once

#include "common/result.h"
#include "gui/platform/windows/webview2_api.h"

#include <windows.h>

#include <filesystem>
#include <memory>

namespace quintarel::gui::windows {

// WebView2Loader.dll, loaded from one absolute path and kept loaded while this lives. The loader finds
// the installed WebView2 runtime; without the runtime, creating an environment fails.
class WebView2Loader {
public:
    // An error names the file and the system's reason.
    static Result<std::unique_ptr<WebView2Loader>> load(const std::filesystem::path& dll);
    ~WebView2Loader();

    WebView2Loader(const WebView2Loader&) = delete;
    WebView2Loader& operator=(const WebView2Loader&) = delete;

    webview2::CreateEnvironmentWithOptions createEnvironment = nullptr;

private:
    explicit WebView2Loader(HMODULE module) : module_(module) {}
    HMODULE module_;
};

}  // namespace quintarel::gui::windows
