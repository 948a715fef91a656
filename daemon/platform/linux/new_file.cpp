#include "daemon/platform/new_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

bool writeNewFile(const std::filesystem::path& file, std::span<const std::uint8_t> bytes) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        return false;
    }
    // The mode is set explicitly: the daemon's umask would take the others' read right away.
    bool written = ::fchmod(fd, 0644) == 0 && writeAll(fd, bytes);
    written = ::close(fd) == 0 && written;
    if (!written) {
        ::unlink(file.c_str());
    }
    return written;
}

}  // namespace quintarel::daemon
