/*
 * Keeps per-user files with access for their owner only. A write goes through a temporary file
 * beside the target: create, write, sync, close, then rename, so a reader of the target finds the
 * old content or the new, not a half-written mix. A read refuses a file whose owner, mode or type
 * does not fit. The functions share no state.
 */
#include "gui/app/platform/private_file.h"

#include "common/platform/errno_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace quintarel::gui::platform {

namespace {

// Each missing folder of `directory` made with mode 0700.
Status makePrivateDirectories(const std::filesystem::path& directory) {
    std::filesystem::path made;
    for (const auto& part : directory) {
        made /= part;
        // EEXIST is the usual answer for the upper folders; their modes stay as they are.
        if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
            return fail("no se pudo crear " + made.string() + ": " + errnoText(errno));
        }
    }
    return {};
}

}  // namespace

std::optional<std::filesystem::path> userStateDirectory() {
    const char* state = std::getenv("XDG_STATE_HOME");
    // An unset, empty or relative value is passed over, here and for HOME.
    if (state != nullptr && state[0] == '/') {
        return std::filesystem::path(state) / "orvik-gui";
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        return std::filesystem::path(home) / ".local" / "state" / "orvik-gui";
    }
    return std::nullopt;
}

Status writePrivateFile(const std::filesystem::path& path, std::string_view content) {
    if (auto made = makePrivateDirectories(path.parent_path()); !made) {
        return made;
    }
    std::filesystem::path temporary = path;
    temporary += ".nuevo";
    ::unlink(temporary.c_str());
    // O_EXCL insists on a new file, so a leftover from an interrupted run has to be unlinked
    // first.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return fail("no se pudo crear " + temporary.string() + ": " + errnoText(errno));
    }
    std::size_t written = 0;
    while (written < content.size()) {
        // write may take fewer bytes than asked: of 10, 6 may go first, and the next turn offers
        // the last 4.
        ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // Saved because close and unlink may overwrite errno.
            int error = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            return fail("no se pudo escribir " + temporary.string() + ": " + errnoText(error));
        }
        written += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename gives it the final name, or a crash could
    // leave the target without its content.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        return fail("no se pudo guardar " + temporary.string() + ": " + errnoText(error));
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        return fail("no se pudo guardar " + path.string() + ": " + errnoText(error));
    }
    return {};
}

std::optional<std::string> readPrivateFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return std::nullopt;
    }
    // Another user's file, or one others may read, is not this program's.
    struct stat info {};
    // Checked on the open descriptor, so the file tested is the one read. Mode 0600 & 077 is 0 and
    // passes; 0640 & 077 is 040 and is refused.
    if (::fstat(fd, &info) != 0 || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string content;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

}  // namespace quintarel::gui::platform
