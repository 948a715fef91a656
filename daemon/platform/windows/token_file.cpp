#include "daemon/platform/token_file.h"

#include "common/encoding.h"
#include "common/platform/windows/wide_text.h"
#include "daemon/platform/windows/access_rules.h"

#include <windows.h>
#include <sddl.h>

#include <fmt/format.h>

#include <array>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

namespace quintarel::daemon {
namespace {

// Only the system account and the administrators may change the file; the users signed in at this
// computer (interactive sign-ins) may read it. Protected: nothing is inherited from the directory.
constexpr wchar_t kTokenFileAccess[] = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;IU)";

std::string failure(std::string_view operation, const std::filesystem::path& path) {
    return fmt::format("{} {}: {}", operation, path.string(), windows::errorText(::GetLastError()));
}

struct LocalFreer {
    void operator()(void* memory) const { ::LocalFree(memory); }
};

// Groups that take in every user of the computer.
constexpr std::array kEveryUser{WinWorldSid, WinAuthenticatedUserSid, WinBuiltinUsersSid, WinInteractiveSid};
// Rights on a directory that let a user put a file of their own in it, remove another's, or give
// themselves either.
constexpr ACCESS_MASK kPlantingRights =
    FILE_ADD_FILE | FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

bool takesInEveryUser(PSID sid) {
    for (WELL_KNOWN_SID_TYPE group : kEveryUser) {
        if (::IsWellKnownSid(sid, group)) {
            return true;
        }
    }
    return false;
}

Status writeNew(const std::filesystem::path& path, std::string_view token) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kTokenFileAccess, SDDL_REVISION_1, &descriptor,
                                                                nullptr)) {
        return fail(failure("security descriptor for", path));
    }
    std::unique_ptr<void, LocalFreer> owner(descriptor);
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    // A new file only: an existing one would keep its own access rules.
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return fail(failure("create", path));
    }
    DWORD written = 0;
    bool ok = ::WriteFile(file, token.data(), static_cast<DWORD>(token.size()), &written, nullptr) &&
              written == token.size();
    Status status = ok ? Status{} : fail(failure("write", path));
    if (!::CloseHandle(file) && status) {
        status = fail(failure("close", path));
    }
    return status;
}

// Moves `from` over `to`. A reader that has the old file open (the desktop program, for a moment)
// holds the replacement up; it is waited for, a little.
bool replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    for (int attempt = 0;; ++attempt) {
        if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return true;
        }
        const DWORD error = ::GetLastError();
        if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) || attempt == 40) {
            return false;
        }
        ::Sleep(25);
    }
}

}  // namespace

Status writeTokenFile(const std::filesystem::path& path, std::string_view token) {
    const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    // There anyone could remove the file and put a token of their own in its place.
    auto rules = windows_backend::AccessRules::of(parent);
    if (!rules) {
        return fail(rules.error());
    }
    if (rules->grants(kPlantingRights, takesInEveryUser)) {
        return fail(parent.string() + " is writable by every user: the token file needs a directory of its own");
    }
    // Written aside and moved into place, so a reader never sees a half-written file; the move keeps
    // the new file's access rules.
    const std::filesystem::path temporary = path.string() + "." + toHex(randomBytes(8)) + ".tmp";
    Status status = writeNew(temporary, token);
    if (status && !replace(temporary, path)) {
        status = fail(failure("rename", path));
    }
    if (!status) {
        ::DeleteFileW(temporary.c_str());
    }
    return status;
}

void removeTokenFile(const std::filesystem::path& path, std::string_view token) {
    std::string content;
    {
        // Closed before the removal, which an open handle would hold up.
        std::ifstream file(path, std::ios::binary);
        if (!file) {
            return;
        }
        content.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    // Another daemon's token (one that started after this one, say) is not ours to take away.
    if (!constantTimeEquals(content, token)) {
        return;
    }
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace quintarel::daemon
