#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

namespace quintarel::daemon {

// Creates `file` holding `bytes` when nothing of that name exists, not even a link; readable by
// everyone, written by its owner. A file that could not be written whole is removed again. False
// when nothing was written.
bool writeNewFile(const std::filesystem::path& file, std::span<const std::uint8_t> bytes);

}  // namespace quintarel::daemon
