#pragma once

#include <windows.h>

#include <memory>
#include <type_traits>

namespace quintarel::daemon::windows_backend {

struct HandleCloser {
    void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};

// A kernel object's handle (event, process, pipe), closed with CloseHandle.
using UniqueHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

}  // namespace quintarel::daemon::windows_backend
