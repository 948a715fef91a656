#pragma once

#include <expected>
#include <string>

namespace quintarel {

// Errors cross every boundary as values: a text that the caller may put behind a prefix of its own.
template <typename T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
    return std::unexpected<std::string>(std::move(message));
}

}  // namespace quintarel
