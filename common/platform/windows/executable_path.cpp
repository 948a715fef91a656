#include "common/platform/executable_path.h"

#include <windows.h>

#include <string>

namespace quintarel {

std::optional<std::filesystem::path> executablePath() {
    // The call truncates silently to the buffer, so the buffer grows until the path fits.
    std::wstring buffer(MAX_PATH, L'\0');
    while (buffer.size() <= 32768) {
        DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            return std::nullopt;
        }
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
    return std::nullopt;
}

}  // namespace quintarel
