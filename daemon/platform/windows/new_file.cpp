#include "daemon/platform/new_file.h"

#include <windows.h>

#include <algorithm>

namespace quintarel::daemon {

bool writeNewFile(const std::filesystem::path& file, std::span<const std::uint8_t> bytes) {
    // CREATE_NEW fails on any existing name, a link included. The access rules come from the folder
    // (an install folder lets users read and only administrators write).
    HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool written = true;
    while (written && !bytes.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
        DWORD done = 0;
        written = ::WriteFile(handle, bytes.data(), chunk, &done, nullptr) != 0 && done > 0;
        bytes = bytes.subspan(done);
    }
    written = ::CloseHandle(handle) != 0 && written;
    if (!written) {
        ::DeleteFileW(file.c_str());
    }
    return written;
}

}  // namespace quintarel::daemon
