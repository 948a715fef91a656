#include "daemon/extract_dll.h"

#include "common/logger.h"
#include "daemon/platform/new_file.h"

#include <system_error>

namespace quintarel::daemon {

std::filesystem::path dllDirectory(const std::optional<std::filesystem::path>& executable) {
    if (executable && executable->has_parent_path()) {
        return executable->parent_path();
    }
    std::error_code error;
    std::filesystem::path current = std::filesystem::current_path(error);
    return error ? std::filesystem::path(".") : current;
}

void extractDLL(const std::filesystem::path& directory, std::optional<std::span<const std::uint8_t>> image) {
    std::filesystem::path file = directory / kWintunFileName;
    // Only a file that is certainly missing is written: any other answer leaves the name alone.
    std::error_code unknown;
    const bool missing = std::filesystem::symlink_status(file, unknown).type() == std::filesystem::file_type::not_found;
    if (image && missing) {
        // A partial library would be left alone by every later start and could never load: the
        // writing removes what it could not finish.
        writeNewFile(file, *image);
        logf("[Quintarel-DAEMON] {} extraído.", kWintunFileName);
    }
    // A failure is ignored: the daemon uses no relative path.
    std::error_code ignored;
    std::filesystem::current_path(directory, ignored);
}

}  // namespace quintarel::daemon
