#include "gui/platform/windows/webview2_runtime.h"

#include <windows.h>

#include <array>
#include <charconv>
#include <cwchar>
#include <optional>
#include <string>
#include <string_view>

namespace quintarel::gui::windows {

namespace {

using Version = std::array<unsigned long, 4>;

// The registration of the runtime's stable channel; the preview channels are browsers for developers.
constexpr wchar_t kClientKey[] = L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// ICoreWebView2Controller2, the newest interface the window asks for, came with this runtime.
constexpr Version kMinimumVersion = {86, 0, 616, 0};

struct Registration {
    HKEY root;
    REGSAM view;
};

std::optional<std::wstring> stringValue(HKEY key, const wchar_t* name) {
    DWORD size = 0;
    if (::RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, nullptr, &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::wstring value(size / sizeof(wchar_t), L'\0');
    if (::RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, value.data(), &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    value.resize(std::wcslen(value.c_str()));  // the size counted the terminating null
    return value;
}

// "120.0.2210.91": four numbers, as the updater writes them.
std::optional<Version> parseVersion(std::wstring_view text) {
    std::string digits;
    for (wchar_t c : text) {
        if (c > 0x7F) {
            return std::nullopt;
        }
        digits += static_cast<char>(c);
    }
    Version version{};
    const char* at = digits.data();
    const char* const end = at + digits.size();
    for (std::size_t part = 0; part < version.size(); ++part) {
        if (part > 0 && (at == end || *at++ != '.')) {
            return std::nullopt;
        }
        auto [next, error] = std::from_chars(at, end, version[part]);
        if (error != std::errc{}) {
            return std::nullopt;
        }
        at = next;
    }
    if (at != end) {
        return std::nullopt;
    }
    return version;
}

struct Candidate {
    Version version;
    std::filesystem::path client;
};

std::optional<Candidate> registered(const Registration& registration) {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(registration.root, kClientKey, 0, KEY_QUERY_VALUE | registration.view, &key) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::optional<std::wstring> versionText = stringValue(key, L"pv");
    std::optional<std::wstring> location = stringValue(key, L"location");
    ::RegCloseKey(key);
    if (!versionText || !location) {
        return std::nullopt;
    }
    std::optional<Version> version = parseVersion(*versionText);
    const std::filesystem::path folder(*location);
    if (!version || !folder.is_absolute()) {
        return std::nullopt;
    }
    std::filesystem::path client = folder / *versionText / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll";
    std::error_code error;
    if (!std::filesystem::is_regular_file(client, error)) {
        return std::nullopt;
    }
    return Candidate{*version, std::move(client)};
}

}  // namespace

std::optional<std::filesystem::path> installedRuntimeClient() {
    // Where a runtime can be registered: an installation for all users writes the 32-bit view; per user
    // is one view for both.
    const Registration registrations[] = {
        {HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY},
        {HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY},
        {HKEY_CURRENT_USER, 0},
    };
    std::optional<Candidate> newest;
    for (const Registration& registration : registrations) {
        std::optional<Candidate> candidate = registered(registration);
        if (candidate && candidate->version >= kMinimumVersion && (!newest || candidate->version > newest->version)) {
            newest = std::move(candidate);
        }
    }
    if (!newest) {
        return std::nullopt;
    }
    return newest->client;
}

}  // namespace quintarel::gui::windows
