#pragma once

#include "common/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quintarel::gui::platform {

// The user's own folder for what the program keeps between runs: $XDG_STATE_HOME/orvik-gui (or
// ~/.local/state/orvik-gui) on Linux, %LOCALAPPDATA%\Quintarel on Windows. None when the system
// names no such place.
std::optional<std::filesystem::path> userStateDirectory();

// Replaces `path` whole with `content`, readable and writable by this user only (the folder made for
// this user only when missing; on Linux mode 0700 for the folder and 0600 for the file, on Windows the
// profile's own folder, which only the user and the system can read).
Status writePrivateFile(const std::filesystem::path& path, std::string_view content);

// The file's content; none when it cannot be read.
std::optional<std::string> readPrivateFile(const std::filesystem::path& path);

}  // namespace quintarel::gui::platform
