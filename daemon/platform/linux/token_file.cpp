#include "daemon/platform/token_file.h"

#include "common/encoding.h"
#include "common/sodium.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

namespace quintarel::daemon {
namespace {

std::string failure(std::string_view operation, const std::filesystem::path& path) {
    return std::string(operation) + " " + path.string() + ": " + std::strerror(errno);
}

Status writeAll(int fd, std::string_view text, const std::filesystem::path& path) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return fail(failure("write", path));
        }
        written += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

Status writeTokenFile(const std::filesystem::path& path, std::string_view token) {
    struct stat directory {};
    const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    if (::stat(parent.c_str(), &directory) != 0) {
        return fail(failure("stat", parent));
    }
    // In a directory that others may write to (a shared temporary directory), anyone could remove
    // the file and put a token of their own in its place.
    if ((directory.st_mode & S_IWOTH) != 0) {
        return fail(parent.string() + " is writable by every user: the token file needs a directory of its own");
    }
    // Written aside and renamed into place, so a reader never sees a half-written file, and a link
    // planted at the path is replaced rather than followed.
    const std::filesystem::path temporary = path.string() + "." + toHex(randomBytes(8)) + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return fail(failure("open", temporary));
    }
    Status status;
    // The umask must not widen or narrow who can read it: the installation's group, nobody else.
    if (::fchown(fd, ::geteuid(), directory.st_gid) != 0 || ::fchmod(fd, 0640) != 0) {
        status = fail(failure("chmod", temporary));
    }
    if (status) {
        status = writeAll(fd, token, temporary);
    }
    if (::close(fd) != 0 && status) {
        status = fail(failure("close", temporary));
    }
    if (status && ::rename(temporary.c_str(), path.c_str()) != 0) {
        status = fail(failure("rename", path));
    }
    if (!status) {
        ::unlink(temporary.c_str());
    }
    return status;
}

void removeTokenFile(const std::filesystem::path& path, std::string_view token) {
    std::ifstream file(path, std::ios::binary);
    const std::string content{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // Another daemon's token (one that started after this one, say) is not ours to take away.
    if (!file || !constantTimeEquals(content, token)) {
        return;
    }
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace quintarel::daemon
