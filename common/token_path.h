#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace quintarel {

// The file through which the daemon hands its session token to the desktop program.
inline constexpr std::string_view kTokenFileName = "quintarel_daemon.token";

// The token file beside `executable`, or in the temporary-files directory when its path is unknown.
// Both programs use this one rule, so they must be installed in one directory.
std::filesystem::path tokenPathFor(const std::optional<std::filesystem::path>& executable);

// The rule applied to the running executable.
std::filesystem::path getTokenPath();

}  // namespace quintarel
