#include "gui/platform/windows/webview2_loader.h"

#include "common/platform/windows/wide_text.h"

#include <fmt/format.h>

#include <system_error>

namespace quintarel::gui::windows {

WebView2Loader::~WebView2Loader() {
    ::FreeLibrary(module_);
}

Result<std::unique_ptr<WebView2Loader>> WebView2Loader::load(const std::filesystem::path& dll) {
    // An absolute path, never the search order: a WebView2Loader.dll in the working directory or on
    // PATH is not loaded in its place.
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(dll, error);
    if (error) {
        return fail(fmt::format("no se pudo cargar {}: {}", dll.string(), error.message()));
    }
    HMODULE module =
        ::LoadLibraryExW(absolute.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) {
        return fail(fmt::format("no se pudo cargar {}: {}", absolute.string(),
                                quintarel::windows::errorText(::GetLastError())));
    }
    std::unique_ptr<WebView2Loader> loader(new WebView2Loader(module));
    FARPROC address = ::GetProcAddress(module, webview2::kCreateEnvironmentExport);
    if (address == nullptr) {
        return fail(fmt::format("{} no tiene {}", absolute.string(), webview2::kCreateEnvironmentExport));
    }
    // GetProcAddress gives every export one type; the declaration says what this one is.
    loader->createEnvironment =
        reinterpret_cast<webview2::CreateEnvironmentWithOptions>(reinterpret_cast<void (*)()>(address));
    return loader;
}

}  // namespace quintarel::gui::windows
