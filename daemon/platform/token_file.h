#pragma once

#include "common/result.h"

#include <filesystem>
#include <string_view>

namespace quintarel::daemon {

// Creates or truncates the token file with `token` and nothing else. Only the daemon's account may
// write it; the desktop program's account must be able to read it (on Linux: mode 0640, owned by
// the group of its directory, so that the installation's group can read it and nobody else).
Status writeTokenFile(const std::filesystem::path& path, std::string_view token);

// Removes the token file; a file that is already gone is no failure.
void removeTokenFile(const std::filesystem::path& path);

}  // namespace quintarel::daemon
