#include "gui/platform/windows/page_resources.h"

#include "common/platform/windows/wide_text.h"

namespace quintarel::gui::windows {

bool isPageUri(std::wstring_view uri) {
    return uri.starts_with(kPageOrigin);
}

std::optional<PageFile> pageFileForUri(std::span<const PageFile> page, std::wstring_view uri) {
    if (!isPageUri(uri)) {
        return std::nullopt;
    }
    std::wstring_view path = uri.substr(kPageOrigin.size() - 1);
    path = path.substr(0, path.find_first_of(L"?#"));
    std::string wanted = quintarel::windows::narrow(path);
    if (wanted == "/") {
        wanted = "/index.html";
    }
    for (const PageFile& file : page) {
        if (file.path == wanted) {
            return file;
        }
    }
    return std::nullopt;
}

std::wstring responseHeaders(std::string_view mimeType) {
    // The page is the program's own and changes only with it; nothing is cached between runs.
    return L"Content-Type: " + quintarel::windows::widen(mimeType) + L"\r\nCache-Control: no-store";
}

}  // namespace quintarel::gui::windows
