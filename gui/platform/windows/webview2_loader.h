#pragma once

#include "common/result.h"
#include "gui/platform/windows/webview2_api.h"

#include <windows.h>

#include <filesystem>
#include <memory>

namespace quintarel::gui::windows {

// What creates the web view's environment, kept loaded while this lives: WebView2Loader.dll when there is
// one at the given path, else the installed WebView2 runtime's own entry point, found as that loader
// finds it. Without a runtime, creating an environment fails as the loader's does, with a file not found.
class WebView2Loader {
public:
    // An error names the loader DLL that is there but cannot be used, and the system's reason.
    static Result<std::unique_ptr<WebView2Loader>> load(const std::filesystem::path& dll);
    ~WebView2Loader();

    WebView2Loader(const WebView2Loader&) = delete;
    WebView2Loader& operator=(const WebView2Loader&) = delete;

    // The loader's CreateCoreWebView2EnvironmentWithOptions, whichever way the runtime was found.
    HRESULT createEnvironment(PCWSTR browserFolder, PCWSTR userDataFolder, IUnknown* options,
                              webview2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) const;

private:
    WebView2Loader() = default;
    HMODULE module_ = nullptr;
    webview2::CreateEnvironmentWithOptions loaderEntry_ = nullptr;
    webview2::CreateRuntimeEnvironment runtimeEntry_ = nullptr;
};

}  // namespace quintarel::gui::windows
