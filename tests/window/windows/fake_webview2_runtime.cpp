// A stand-in for the installed runtime's EmbeddedBrowserWebView.dll: its entry point says with what it
// was called and then makes the environment through the fake loader already loaded in the test process,
// so that the tests drive one fake whichever way the window found it.
#include "tests/window/windows/fake_webview2.h"

#include "gui/platform/windows/webview2_api.h"

#include <windows.h>

#include <string>

namespace {

using quintarel::gui::windows::testing::FakeRecord;
using quintarel::gui::webview2::CreateEnvironmentWithOptions;
using quintarel::gui::webview2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler;

template <typename Function>
Function loaderFunction(const char* name) {
    HMODULE loader = ::GetModuleHandleW(quintarel::gui::webview2::kLoaderDll);
    if (loader == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(::GetProcAddress(loader, name)));
}

}  // namespace

extern "C" {

__declspec(dllexport) HRESULT STDAPICALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool joinRunningBrowser, int runtimeKind, PCWSTR userDataFolder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    auto record = loaderFunction<FakeRecord>("fakeWebView2Record");
    auto create = loaderFunction<CreateEnvironmentWithOptions>(quintarel::gui::webview2::kCreateEnvironmentExport);
    if (record == nullptr || create == nullptr) {
        return E_UNEXPECTED;
    }
    const std::string entry = std::string(R"({"call":"CreateWebViewEnvironmentWithOptionsInternal","joinRunningBrowser":)") +
                              (joinRunningBrowser ? "true" : "false") +
                              R"(,"runtimeKind":)" + std::to_string(runtimeKind) + "}";
    record(entry.c_str());
    return create(nullptr, userDataFolder, options, handler);
}

}  // extern "C"
