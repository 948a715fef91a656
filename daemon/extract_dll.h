#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace quintarel::daemon {

inline constexpr std::string_view kWintunFileName = "wintun.dll";

// The Wintun library image built into this executable, when the build was given one.
std::optional<std::span<const std::uint8_t>> wintunImage();

// Writes `image` as "wintun.dll" into `directory` when no file of that name exists there (a file
// that exists, or whose existence cannot be told, is left alone), then makes `directory` the working
// directory. Reports nothing: a library that is missing makes the first adapter creation fail.
void extractDLL(const std::filesystem::path& directory, std::optional<std::span<const std::uint8_t>> image);

// The directory of `executable`, or the current directory when its path is unknown.
std::filesystem::path dllDirectory(const std::optional<std::filesystem::path>& executable);

}  // namespace quintarel::daemon
