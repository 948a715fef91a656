#pragma once

#include <filesystem>
#include <optional>

namespace quintarel::gui::windows {

// The installed WebView2 runtime's client DLL (EmbeddedBrowserWebView.dll), found as the published loader
// finds it: the runtime's registration with the system's updater (per machine in either registry view,
// or per user) gives its version and its folder, and the version's folder holds the DLL. The newest
// registered runtime not older than the window needs, whose DLL is there; none when there is no such
// runtime. Only absolute paths are taken from the registry.
std::optional<std::filesystem::path> installedRuntimeClient();

}  // namespace quintarel::gui::windows
