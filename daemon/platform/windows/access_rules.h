#pragma once

#include "common/result.h"

#include <windows.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quintarel::daemon::windows_backend {

// The owner and access rules of a file or directory.
class AccessRules {
public:
    static Result<AccessRules> of(const std::filesystem::path& path);
    // From the system's text form ("O:BAD:P(A;;FA;;;SY)"), as tests write them.
    static Result<AccessRules> fromText(std::wstring_view text);

    // Whether an allowing rule that applies to the object itself gives any of `rights` to an account or
    // group for which `matches` holds. Deny rules are not weighed against them: an object that needs
    // them to be safe counts as open. Without any rules, everyone may do everything.
    bool grants(ACCESS_MASK rights, const std::function<bool(PSID)>& matches) const;

    // The first account or group other than the system, the administrators and the installer service
    // that owns the object or may change it (write to it, plant or remove files in it, change its
    // rules or owner), by name; empty when there is none.
    std::string changeableByOthers() const;

private:
    struct LocalFreer {
        void operator()(void* memory) const { ::LocalFree(memory); }
    };
    AccessRules(std::unique_ptr<void, LocalFreer> descriptor, PSID owner, PACL rules)
        : descriptor_(std::move(descriptor)), owner_(owner), rules_(rules) {}

    std::unique_ptr<void, LocalFreer> descriptor_;
    PSID owner_ = nullptr;
    PACL rules_ = nullptr;
};

// The name of an account or group ("DOMINIO\\ana"), or its SID in text form when it has none.
std::string accountName(PSID sid);

// Whether this process runs under wine, which derives every file's rules from its Unix mode and names
// the signed-in user as the owner of everything.
bool runningUnderWine();

}  // namespace quintarel::daemon::windows_backend
