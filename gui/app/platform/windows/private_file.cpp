/*
 * Keeps per-user files under the local application data folder. A write fills a temporary file
 * beside the target and then moves it over the target, so a failed write leaves the earlier
 * content in place. A read returns the whole file; both sides use binary mode, so line ends pass
 * unchanged.
 */
#include "gui/app/platform/private_file.h"

#include "common/platform/windows/wide_text.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <fstream>
#include <iterator>
#include <system_error>

namespace quintarel::gui::platform {

std::optional<std::filesystem::path> userStateDirectory() {
    PWSTR local = nullptr;
    HRESULT result = ::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &local);
    if (FAILED(result)) {
        ::CoTaskMemFree(local);
        return std::nullopt;
    }
    // The path copies the text, so the system's buffer can be freed next.
    std::filesystem::path folder(local);
    ::CoTaskMemFree(local);
    return folder / L"Quintarel";
}

// The user's local application data inherits an access list of the user, the administrators and the
// system only; the file takes it from its folder.
Status writePrivateFile(const std::filesystem::path& path, std::string_view content) {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) {
        return fail("no se pudo crear " + path.parent_path().string() + ": " + error.message());
    }
    std::filesystem::path temporary = path;
    temporary += L".nuevo";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        // Pushes the buffered bytes out, so the check below sees a failed write as well as a
        // failed open.
        out.flush();
        if (!out) {
            std::filesystem::remove(temporary, error);
            return fail("no se pudo escribir " + temporary.string());
        }
    }
    if (::MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
        // Read before the remove, which may overwrite the thread's last error.
        DWORD code = ::GetLastError();
        std::filesystem::remove(temporary, error);
        return fail("no se pudo guardar " + path.string() + ": " + quintarel::windows::errorText(code));
    }
    return {};
}

std::optional<std::string> readPrivateFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    // An empty file gives an empty string, distinct from none.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace quintarel::gui::platform
