#include "daemon/platform/linux/uapi_client.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace quintarel::daemon::linux_backend {
namespace {

std::string systemError(std::string_view operation) {
    return fmt::format("{}: {}", operation, std::strerror(errno));
}

Result<std::string> exchange(const std::filesystem::path& socketPath, const std::string& request,
                             std::chrono::milliseconds timeout) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = socketPath.string();
    if (path.size() >= sizeof address.sun_path) {
        return fail("UAPI socket path too long");
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return fail(systemError("socket"));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    limit.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return fail(systemError("connect " + path));
    }
    std::string_view pending = request;
    while (!pending.empty()) {
        ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return fail(systemError("write UAPI request"));
        }
        pending.remove_prefix(static_cast<std::size_t>(n));
    }
    std::string answer;
    char buffer[4096];
    // The answer ends with "errno=N\n\n"; the device keeps the connection open after it.
    while (!(answer.ends_with("\n\n") && answer.rfind("errno=") != std::string::npos)) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return fail(systemError("read UAPI answer"));
        }
        if (n == 0) {
            return fail("read UAPI answer: connection closed before the end of the answer");
        }
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    return answer;
}

Result<std::string> request(const std::filesystem::path& socket, const std::string& text,
                            std::chrono::milliseconds timeout) {
    auto answer = exchange(socket, text, timeout);
    if (!answer) {
        return fail(answer.error());
    }
    auto parsed = parseUapiAnswer(*answer);
    if (!parsed) {
        return fail(parsed.error());
    }
    auto [lines, number] = *parsed;
    if (number != 0) {
        int code = number < 0 ? -number : number;
        return fail(fmt::format("IPC error {}: {}", number, std::strerror(code)));
    }
    return lines;
}

}  // namespace

Result<std::pair<std::string, int>> parseUapiAnswer(std::string_view answer) {
    if (!answer.ends_with("\n\n")) {
        return fail("malformed UAPI answer");
    }
    std::string_view body = answer.substr(0, answer.size() - 1);  // lines, each ending with "\n"
    std::size_t start = body.size() >= 2 ? body.rfind('\n', body.size() - 2) : std::string_view::npos;
    start = start == std::string_view::npos ? 0 : start + 1;
    std::string_view last = body.substr(start, body.size() - start - 1);
    if (!last.starts_with("errno=")) {
        return fail("malformed UAPI answer");
    }
    std::string_view digits = last.substr(6);
    int number = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error != std::errc() || end != digits.data() + digits.size()) {
        return fail("malformed UAPI answer");
    }
    return std::pair{std::string(body.substr(0, start)), number};
}

Status uapiSet(const std::filesystem::path& socket, std::string_view lines, std::chrono::milliseconds timeout) {
    std::string text = "set=1\n" + std::string(lines);
    if (!text.ends_with('\n')) {
        text.push_back('\n');
    }
    text.push_back('\n');
    auto result = request(socket, text, timeout);
    if (!result) {
        return fail(result.error());
    }
    return {};
}

Result<std::string> uapiGet(const std::filesystem::path& socket, std::chrono::milliseconds timeout) {
    return request(socket, "get=1\n\n", timeout);
}

}  // namespace quintarel::daemon::linux_backend
