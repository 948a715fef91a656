/*
 * Reads the target of Linux's /proc/self/exe link; the error_code overload makes a failed read an
 * empty optional.
 */
#include "common/platform/executable_path.h"

#include <system_error>

namespace quintarel {

std::optional<std::filesystem::path> executablePath() {
    std::error_code error;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || path.empty()) {
        return std::nullopt;
    }
    return path;
}

}  // namespace quintarel
