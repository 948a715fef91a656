#pragma once

#include "common/platform/executable_path.h"

#include <windows.h>

#include <filesystem>

namespace quintarel::daemon::windows_backend::testing {

// The fake library built beside the tests, in a folder of its own under the real library's name.
inline std::filesystem::path fakeWintun() {
    return executablePath()->parent_path() / "fake-wintun" / "wintun.dll";
}

// A test-only function of the fake library, once loaded; null when it is not.
template <typename Function>
Function fakeWintunFunction(const char* name) {
    HMODULE module = ::GetModuleHandleW(fakeWintun().c_str());
    if (module == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(::GetProcAddress(module, name)));
}

}  // namespace quintarel::daemon::windows_backend::testing
