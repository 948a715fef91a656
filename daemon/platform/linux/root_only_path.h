#pragma once

#include "common/result.h"

#include <sys/types.h>

#include <filesystem>
#include <functional>

namespace quintarel::daemon::linux_backend {

// A file's owner, group and mode, as lstat reports them (the link itself for a symbolic link).
struct FileOwnership {
    uid_t user = 0;
    gid_t group = 0;
    mode_t mode = 0;
};

using OwnershipReader = std::function<Result<FileOwnership>(const std::filesystem::path&)>;

// From the file system; an error names the path.
Result<FileOwnership> readOwnership(const std::filesystem::path& path);

// The service runs `executable` as root, so anyone else who could replace it, or rename a directory
// on its way, could run code as root. Refuses unless the path is absolute and plain (no ".", "..",
// nor symbolic links) and the file and every directory above it up to / are owned by root and
// writable by neither their group nor everyone else. The error names the first from the top that is
// not, and who may change it.
Status onlyRootMayChange(const std::filesystem::path& executable, const OwnershipReader& read = readOwnership);

}  // namespace quintarel::daemon::linux_backend
