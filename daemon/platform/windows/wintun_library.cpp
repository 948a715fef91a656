#include "daemon/platform/windows/wintun_library.h"

#include "common/platform/windows/wide_text.h"

#include <fmt/format.h>

#include <system_error>

namespace quintarel::daemon::windows_backend {
namespace {

template <typename Function>
Status resolve(HMODULE module, const char* name, Function& function) {
    FARPROC address = ::GetProcAddress(module, name);
    if (address == nullptr) {
        return fail(fmt::format("wintun.dll has no {}: {}", name, windows::errorText(::GetLastError())));
    }
    // GetProcAddress gives every export one type; the declaration above says what this one is.
    function = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(address));
    return {};
}

}  // namespace

WintunLibrary::WintunLibrary(HMODULE module) : module_(module) {}

WintunLibrary::~WintunLibrary() {
    ::FreeLibrary(module_);
}

Result<std::unique_ptr<WintunLibrary>> WintunLibrary::load(const std::filesystem::path& dll) {
    // An absolute path, never the search order: the working directory and PATH are not consulted.
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(dll, error);
    if (error) {
        return fail(fmt::format("cannot load {}: {}", dll.string(), error.message()));
    }
    HMODULE module = ::LoadLibraryExW(absolute.c_str(), nullptr,
                                      LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) {
        return fail(fmt::format("cannot load {}: {}", absolute.string(), windows::errorText(::GetLastError())));
    }
    std::unique_ptr<WintunLibrary> library(new WintunLibrary(module));
    for (Status status : {resolve(module, "WintunCreateAdapter", library->createAdapter),
                          resolve(module, "WintunCloseAdapter", library->closeAdapter),
                          resolve(module, "WintunStartSession", library->startSession),
                          resolve(module, "WintunEndSession", library->endSession),
                          resolve(module, "WintunGetReadWaitEvent", library->getReadWaitEvent),
                          resolve(module, "WintunReceivePacket", library->receivePacket),
                          resolve(module, "WintunReleaseReceivePacket", library->releaseReceivePacket),
                          resolve(module, "WintunAllocateSendPacket", library->allocateSendPacket),
                          resolve(module, "WintunSendPacket", library->sendPacket)}) {
        if (!status) {
            return fail(status.error());
        }
    }
    return library;
}

}  // namespace quintarel::daemon::windows_backend
