#include "daemon/platform/token_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace quintarel::daemon {
namespace {

std::string failure(std::string_view operation, const std::filesystem::path& path) {
    return std::string(operation) + " " + path.string() + ": " + std::strerror(errno);
}

}  // namespace

Status writeTokenFile(const std::filesystem::path& path, std::string_view token) {
    struct stat directory {};
    std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    if (::stat(parent.c_str(), &directory) != 0) {
        return fail(failure("stat", parent));
    }
    // O_NOFOLLOW: the daemon runs as root, so a link planted at this path must not redirect the write.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) {
        return fail(failure("open", path));
    }
    Status status;
    // The mode of an existing file, or the umask, must not widen or narrow who can read it.
    if (::fchown(fd, ::geteuid(), directory.st_gid) != 0 || ::fchmod(fd, 0640) != 0) {
        status = fail(failure("chmod", path));
    }
    std::size_t written = 0;
    while (status && written < token.size()) {
        ssize_t n = ::write(fd, token.data() + written, token.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            status = fail(failure("write", path));
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && status) {
        status = fail(failure("close", path));
    }
    return status;
}

void removeTokenFile(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace quintarel::daemon
