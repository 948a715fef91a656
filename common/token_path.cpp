#include "common/token_path.h"

#include "common/platform/executable_path.h"

#include <system_error>

namespace quintarel {

std::filesystem::path tokenPathFor(const std::optional<std::filesystem::path>& executable) {
    if (executable && executable->has_parent_path()) {
        return executable->parent_path() / kTokenFileName;
    }
    std::error_code error;
    std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
    if (error) {
        temporary = "/tmp";
    }
    return temporary / kTokenFileName;
}

std::filesystem::path getTokenPath() {
    return tokenPathFor(executablePath());
}

}  // namespace quintarel
