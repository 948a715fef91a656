#include "daemon/extract_dll.h"

#include "common/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quintarel::daemon {
namespace {

bool writeAll(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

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
    struct stat info {};
    bool missing = ::lstat(file.c_str(), &info) != 0 && errno == ENOENT;
    if (image && missing) {
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0) {
            bool written = ::fchmod(fd, 0644) == 0 && writeAll(fd, *image);
            written = ::close(fd) == 0 && written;
            // A partial library would be left alone by every later start and could never load.
            if (!written) {
                ::unlink(file.c_str());
            }
        }
        logf("[Quintarel-DAEMON] {} extraído.", kWintunFileName);
    }
    // A failure is ignored: the daemon uses no relative path.
    std::error_code ignored;
    std::filesystem::current_path(directory, ignored);
}

}  // namespace quintarel::daemon
