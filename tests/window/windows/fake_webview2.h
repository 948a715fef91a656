#pragma once

#include "common/platform/executable_path.h"

#include <windows.h>

#include <cstddef>
#include <filesystem>

namespace quintarel::gui::windows::testing {

// The fake loader built beside the tests, in a folder of its own under the real loader's name.
inline std::filesystem::path fakeLoader() {
    return executablePath()->parent_path() / "fake-webview2" / "WebView2Loader.dll";
}

// The fake runtime's client DLL under its real name, in a folder of its own; the tests lay it out where
// the runtime lives.
inline std::filesystem::path fakeRuntimeClient() {
    return executablePath()->parent_path() / "fake-webview2-runtime" / "EmbeddedBrowserWebView.dll";
}

// The fake's functions for tests (C names, exported beside CreateCoreWebView2EnvironmentWithOptions):
extern "C" {
// Forgets what was recorded, and sets what fails from now on (FakeFailure). Call on the thread that will
// run the window.
using FakeReset = void (*)(int failure);
// Waits until a page has finished loading in the web view; 0 when it has not within `milliseconds`.
using FakeWaitLoaded = int (*)(unsigned milliseconds);
// Waits until the window has posted `count` web messages in all; 0 when it has not in time.
using FakeWaitPosted = int (*)(unsigned count, unsigned milliseconds);
// Acts as the page or the runtime would, on the window's thread, and waits for it: `request` is a JSON
// object with an "op" (see fake_webview2_loader.cpp); the answer, JSON text, goes to `out`. Returns
// the answer's length, 0 when the window did not take the request.
using FakeAct = std::size_t (*)(const char* request, char* out, std::size_t size);
// What the window has asked of the web view so far, as a JSON array; returns its length.
using FakeRecords = std::size_t (*)(char* out, std::size_t size);
// Adds `entry`, a JSON object with a "call", to what was recorded: the fake runtime says so it was called.
using FakeRecord = void (*)(const char* entry);
}

enum FakeFailure : int {
    kNothingFails = 0,
    kRuntimeMissing = 1,       // creating an environment fails as on a machine without the runtime
    kControllerFails = 2,      // the controller is reported failed
    kBridgeScriptFails = 3,    // adding the bridge script is reported failed
};

// What fails in a process that loads the fake without calling it, such as orvik-gui.exe: a FakeFailure
// in this environment variable, read when the fake is first used.
inline constexpr wchar_t kFakeFailureVariable[] = L"QUINTAREL_FAKE_WEBVIEW2_FAILURE";

// A function of the fake loader, loading it when needed; the fake stays loaded for the whole run so
// that the window finds the same copy.
template <typename Function>
Function fakeFunction(const char* name) {
    static HMODULE module = ::LoadLibraryExW(fakeLoader().c_str(), nullptr,
                                             LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(::GetProcAddress(module, name)));
}

}  // namespace quintarel::gui::windows::testing
