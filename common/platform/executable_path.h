#pragma once

#include <filesystem>
#include <optional>

namespace quintarel {

// The absolute path of the running executable, when the system can tell it.
std::optional<std::filesystem::path> executablePath();

}  // namespace quintarel
