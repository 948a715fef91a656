#pragma once

#include "common/result.h"

#include <filesystem>
#include <string_view>

namespace quintarel::daemon {

// Puts the token file in place, whole, with `token` and nothing else. Only the daemon's account may
// write it; the desktop program's account must be able to read it (on Linux: mode 0640, owned by
// the group of its directory, so that the installation's group can read it and nobody else). A
// directory that every user may write to is refused.
Status writeTokenFile(const std::filesystem::path& path, std::string_view token);

// Removes the token file when it still holds `token`; a file that is gone, or holds another
// daemon's token, is left as it is.
void removeTokenFile(const std::filesystem::path& path, std::string_view token);

}  // namespace quintarel::daemon
