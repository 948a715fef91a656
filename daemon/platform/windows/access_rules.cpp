#include "daemon/platform/windows/access_rules.h"

#include "common/platform/windows/wide_text.h"

#include <aclapi.h>
#include <sddl.h>

#include <fmt/format.h>

#include <array>

namespace quintarel::daemon::windows_backend {
namespace {

// What lets an account replace a file, put one of its own into a directory, remove one from it, or
// give itself any of that.
constexpr ACCESS_MASK kChangeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                      WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// The installer service's account (NT SERVICE\TrustedInstaller), which owns the system's own folders.
constexpr wchar_t kInstallerService[] = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

bool isInstallerService(PSID sid) {
    PSID installer = nullptr;
    if (!::ConvertStringSidToSidW(kInstallerService, &installer)) {
        return false;
    }
    const bool same = ::EqualSid(sid, installer);
    ::LocalFree(installer);
    return same;
}

bool isAdministrative(PSID sid) {
    return ::IsWellKnownSid(sid, WinLocalSystemSid) || ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
           isInstallerService(sid);
}

}  // namespace

Result<AccessRules> AccessRules::of(const std::filesystem::path& path) {
    PSID owner = nullptr;
    PACL rules = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD error =
        ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                &owner, nullptr, &rules, nullptr, &descriptor);
    if (error != ERROR_SUCCESS) {
        return fail(fmt::format("access rules of {}: {}", path.string(), windows::errorText(error)));
    }
    return AccessRules(std::unique_ptr<void, LocalFreer>(descriptor), owner, rules);
}

Result<AccessRules> AccessRules::fromText(std::wstring_view text) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const std::wstring terminated(text);
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(terminated.c_str(), SDDL_REVISION_1, &descriptor,
                                                                nullptr)) {
        return fail(fmt::format("access rules {}: {}", windows::narrow(text), windows::errorText(::GetLastError())));
    }
    std::unique_ptr<void, LocalFreer> owned(descriptor);
    PSID owner = nullptr;
    PACL rules = nullptr;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    ::GetSecurityDescriptorOwner(descriptor, &owner, &defaulted);
    ::GetSecurityDescriptorDacl(descriptor, &present, &rules, &defaulted);
    return AccessRules(std::move(owned), owner, present ? rules : nullptr);
}

bool AccessRules::grants(ACCESS_MASK rights, const std::function<bool(PSID)>& matches) const {
    if (rules_ == nullptr) {
        return true;
    }
    for (DWORD i = 0; i < rules_->AceCount; ++i) {
        void* entry = nullptr;
        if (!::GetAce(rules_, i, &entry)) {
            continue;
        }
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        // Inherit-only rules apply to what is created below, not to the object itself.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) {
            continue;
        }
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        if ((allowed->Mask & rights) != 0 && matches(&allowed->SidStart)) {
            return true;
        }
    }
    return false;
}

std::string AccessRules::changeableByOthers() const {
    // An owner may always rewrite the rules.
    if (owner_ != nullptr && !isAdministrative(owner_)) {
        return accountName(owner_);
    }
    if (rules_ == nullptr) {
        return "Everyone";
    }
    std::string other;
    grants(kChangeRights, [&other](PSID sid) {
        if (isAdministrative(sid)) {
            return false;
        }
        other = accountName(sid);
        return true;
    });
    return other;
}

std::string accountName(PSID sid) {
    std::array<wchar_t, 256> name{};
    std::array<wchar_t, 256> domain{};
    DWORD nameSize = name.size();
    DWORD domainSize = domain.size();
    SID_NAME_USE use{};
    if (::LookupAccountSidW(nullptr, sid, name.data(), &nameSize, domain.data(), &domainSize, &use)) {
        const std::wstring domainText(domain.data());
        return windows::narrow(domainText.empty() ? std::wstring(name.data()) : domainText + L"\\" + name.data());
    }
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text)) {
        return "an unknown account";
    }
    std::string result = windows::narrow(text);
    ::LocalFree(text);
    return result;
}

bool runningUnderWine() {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace quintarel::daemon::windows_backend
