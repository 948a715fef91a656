#include "daemon/platform/token_file.h"

#include "common/encoding.h"
#include "common/platform/windows/wide_text.h"

#include <windows.h>
#include <aclapi.h>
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

// Whether the rules of `directory` let every user plant or remove files in it. Deny entries are not
// weighed against the allowing ones: a directory that needs them to be safe is refused too.
Result<bool> everyUserMayWriteIn(const std::filesystem::path& directory) {
    PACL rules = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD error = ::GetNamedSecurityInfoW(directory.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                                nullptr, nullptr, &rules, nullptr, &descriptor);
    if (error != ERROR_SUCCESS) {
        return fail(fmt::format("access rules of {}: {}", directory.string(), windows::errorText(error)));
    }
    std::unique_ptr<void, LocalFreer> owner(descriptor);
    if (rules == nullptr) {
        return true;  // no rules at all: everyone may do everything
    }
    for (DWORD i = 0; i < rules->AceCount; ++i) {
        void* entry = nullptr;
        if (!::GetAce(rules, i, &entry)) {
            continue;
        }
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        // Inherit-only entries apply to what is created below, not to the directory itself.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) {
            continue;
        }
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        if ((allowed->Mask & kPlantingRights) != 0 && takesInEveryUser(&allowed->SidStart)) {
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

}  // namespace

Status writeTokenFile(const std::filesystem::path& path, std::string_view token) {
    const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    // There anyone could remove the file and put a token of their own in its place.
    auto shared = everyUserMayWriteIn(parent);
    if (!shared) {
        return fail(shared.error());
    }
    if (*shared) {
        return fail(parent.string() + " is writable by every user: the token file needs a directory of its own");
    }
    // Written aside and moved into place, so a reader never sees a half-written file; the move keeps
    // the new file's access rules.
    const std::filesystem::path temporary = path.string() + "." + toHex(randomBytes(8)) + ".tmp";
    Status status = writeNew(temporary, token);
    if (status && !::MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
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
