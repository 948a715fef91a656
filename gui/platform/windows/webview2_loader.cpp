#include "gui/platform/windows/webview2_loader.h"

#include "common/platform/windows/wide_text.h"
#include "gui/platform/windows/webview2_runtime.h"

#include <fmt/format.h>

#include <system_error>

namespace quintarel::gui::windows {

namespace {

// An absolute path, never the search order: a DLL of the same name in the working directory or on PATH
// is not loaded in its place, nor are the DLLs it needs.
HMODULE loadAbsolute(const std::filesystem::path& absolute) {
    return ::LoadLibraryExW(absolute.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
}

// GetProcAddress gives every export one type; the declaration says what this one is.
template <typename Function>
Function entry(HMODULE module, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(::GetProcAddress(module, name)));
}

}  // namespace

WebView2Loader::~WebView2Loader() {
    if (module_ != nullptr) {
        ::FreeLibrary(module_);
    }
}

Result<std::unique_ptr<WebView2Loader>> WebView2Loader::load(const std::filesystem::path& dll) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(dll, error);
    if (error) {
        return fail(fmt::format("no se pudo cargar {}: {}", dll.string(), error.message()));
    }
    std::unique_ptr<WebView2Loader> loader(new WebView2Loader());
    // A loader beside the program comes first; without one, the runtime is found here.
    if (!std::filesystem::exists(absolute, error)) {
        if (std::optional<std::filesystem::path> client = installedRuntimeClient()) {
            loader->module_ = loadAbsolute(*client);
        }
        if (loader->module_ != nullptr) {
            loader->runtimeEntry_ =
                entry<webview2::CreateRuntimeEnvironment>(loader->module_, webview2::kRuntimeEnvironmentExport);
        }
        return loader;
    }
    loader->module_ = loadAbsolute(absolute);
    if (loader->module_ == nullptr) {
        return fail(fmt::format("no se pudo cargar {}: {}", absolute.string(),
                                quintarel::windows::errorText(::GetLastError())));
    }
    loader->loaderEntry_ = entry<webview2::CreateEnvironmentWithOptions>(loader->module_, webview2::kCreateEnvironmentExport);
    if (loader->loaderEntry_ == nullptr) {
        return fail(fmt::format("{} no tiene {}", absolute.string(), webview2::kCreateEnvironmentExport));
    }
    return loader;
}

HRESULT WebView2Loader::createEnvironment(
    PCWSTR browserFolder, PCWSTR userDataFolder, IUnknown* options,
    webview2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) const {
    if (loaderEntry_ != nullptr) {
        return loaderEntry_(browserFolder, userDataFolder, options, handler);
    }
    if (runtimeEntry_ != nullptr) {
        return runtimeEntry_(true, webview2::kInstalledRuntime, userDataFolder, options, handler);
    }
    // What the loader answers on a machine without a usable runtime.
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}

}  // namespace quintarel::gui::windows
