#include "daemon/platform/linux/root_only_path.h"

#include "common/platform/errno_text.h"

#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace quintarel::daemon::linux_backend {
namespace {

std::vector<char> nameBuffer(int which) {
    const long size = ::sysconf(which);
    return std::vector<char>(size > 0 ? static_cast<std::size_t>(size) : 16384);
}

std::string userName(uid_t user) {
    std::vector<char> buffer = nameBuffer(_SC_GETPW_R_SIZE_MAX);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return found->pw_name;
    }
    return fmt::format("uid {}", user);
}

std::string groupName(gid_t group) {
    std::vector<char> buffer = nameBuffer(_SC_GETGR_R_SIZE_MAX);
    struct group entry {};
    struct group* found = nullptr;
    if (::getgrgid_r(group, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return found->gr_name;
    }
    return fmt::format("gid {}", group);
}

// Who besides root may change the file or directory; empty when nobody. With POSIX access rules on
// it the group bits are the rules' mask, so a user or group named in them shows there too.
std::string othersWhoMayChange(const FileOwnership& file) {
    if (file.user != 0) {
        return userName(file.user);
    }
    // The sticky bit does not help: whoever may write to the directory may still plant a new entry.
    if ((file.mode & S_IWOTH) != 0) {
        return "every user";
    }
    if ((file.mode & S_IWGRP) != 0) {
        return "the group " + groupName(file.group);
    }
    return {};
}

Status checkOne(const std::filesystem::path& path, const OwnershipReader& read) {
    auto file = read(path);
    if (!file) {
        return fail(file.error());
    }
    if (S_ISLNK(file->mode)) {
        return fail(fmt::format("{} is a symbolic link; the service would run whatever it leads to: install it "
                                "under its own path",
                                path.string()));
    }
    if (std::string other = othersWhoMayChange(*file); !other.empty()) {
        return fail(fmt::format("{} may be changed by {}; the service would run it as root: install from a folder "
                                "that only root may change, such as /opt/quintarel",
                                path.string(), other));
    }
    return {};
}

}  // namespace

Result<FileOwnership> readOwnership(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return fail(fmt::format("stat {}: {}", path.string(), errnoText(errno)));
    }
    return FileOwnership{info.st_uid, info.st_gid, info.st_mode};
}

Status onlyRootMayChange(const std::filesystem::path& executable, const OwnershipReader& read) {
    // Each part of the path is checked as it is written into the unit, so nothing may make it lead
    // elsewhere than through the parts checked.
    if (!executable.is_absolute() || executable != executable.lexically_normal() ||
        !executable.has_relative_path()) {
        return fail(fmt::format("the executable's path {} is not absolute and plain", executable.string()));
    }
    std::filesystem::path current = executable.root_path();
    if (Status status = checkOne(current, read); !status) {
        return status;
    }
    for (const std::filesystem::path& part : executable.relative_path()) {
        current /= part;
        if (Status status = checkOne(current, read); !status) {
            return status;
        }
    }
    return {};
}

}  // namespace quintarel::daemon::linux_backend
