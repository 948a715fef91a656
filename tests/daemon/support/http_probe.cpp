#include "tests/daemon/support/http_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>
#include <strings.h>
#include <thread>

namespace quintarel::daemon::testing {
namespace {

// A whole reply has arrived: its header and as many body bytes as Content-Length says.
bool complete(const std::string& text) {
    std::size_t headerEnd = text.find("\r\n\r\n");
    if (headerEnd == std::string::npos) {
        return false;
    }
    std::string head = text.substr(0, headerEnd);
    // Header names may come in any case, so the search is made in a lower-case copy.
    for (char& c : head) {
        c = static_cast<char>(::tolower(static_cast<unsigned char>(c)));
    }
    std::size_t at = head.find("\r\ncontent-length:");
    // Without a length the end cannot be known, so the caller reads on until the server closes or
    // the time limit passes.
    if (at == std::string::npos) {
        return false;
    }
    // 17 is the length of the searched text: 2 for the line break, 14 for the name and 1 for the
    // colon. stoul skips the space after it.
    std::size_t length = std::stoul(head.substr(at + 17));
    // With the header ending at 60 and a length of 5, the reply is whole at 60 + 4 + 5 = 69 bytes.
    return text.size() >= headerEnd + 4 + length;
}

std::string exchange(int port, const std::string& raw) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return {};
    }
    // The limit holds for each recv, so a silent server ends the loop with what has come so far
    // instead of blocking the test.
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    // MSG_NOSIGNAL turns a connection closed by the server into a failed send; a SIGPIPE would end
    // the test program.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(raw.size())) {
        char buffer[4096];
        ssize_t n;
        while (!complete(answer) && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
            answer.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return answer;
}

HttpReply parse(const std::string& text) {
    HttpReply reply;
    std::size_t headerEnd = text.find("\r\n\r\n");
    if (headerEnd == std::string::npos || !text.starts_with("HTTP/1.1 ")) {
        return reply;
    }
    // "HTTP/1.1 " has 9 characters, so the three digits of the status start at index 9.
    reply.status = std::stoi(text.substr(9, 3));
    std::size_t pos = text.find("\r\n") + 2;
    // The last header line ends at headerEnd, so pos then becomes headerEnd + 2 and the loop stops
    // before the blank line.
    while (pos < headerEnd) {
        std::size_t end = text.find("\r\n", pos);
        std::string line = text.substr(pos, end - pos);
        std::size_t colon = line.find(':');
        std::string value = line.substr(colon + 1);
        // For a value of spaces alone the search gives npos, and the whole value is erased.
        value.erase(0, value.find_first_not_of(' '));
        reply.headers.emplace_back(line.substr(0, colon), value);
        pos = end + 2;
    }
    std::string rest = text.substr(headerEnd + 4);
    auto length = reply.header("Content-Length");
    reply.body = length ? rest.substr(0, std::stoul(*length)) : rest;
    return reply;
}

}  // namespace

std::optional<std::string> HttpReply::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        // The sizes are compared first, because strncasecmp over the length of `name` would also
        // accept a longer key that begins with it.
        if (key.size() == name.size() && ::strncasecmp(key.c_str(), name.data(), name.size()) == 0) {
            return value;
        }
    }
    return std::nullopt;
}

void inNetworkNamespace(const std::string& netns, const std::function<void()>& work) {
    std::string error;
    // setns moves just the calling thread, so a thread of its own leaves the caller in its
    // namespace.
    std::thread thread([&] {
        int fd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
            error = "cannot enter network namespace " + netns;
            if (fd >= 0) {
                ::close(fd);
            }
            return;
        }
        ::close(fd);
        work();
    });
    thread.join();
    // An exception must not leave the thread, so the failure comes out as text and is thrown here.
    // After the join it can be read without a lock.
    if (!error.empty()) {
        throw std::runtime_error(error);
    }
}

HttpReply rawExchange(int port, const std::string& raw, const std::optional<std::string>& netns) {
    std::string answer;
    if (netns) {
        inNetworkNamespace(*netns, [&] { answer = exchange(port, raw); });
    } else {
        answer = exchange(port, raw);
    }
    return parse(answer);
}

HttpReply httpRequest(int port, std::string_view method, std::string_view target, const HeaderList& headers,
                      const std::optional<std::string>& body, const std::optional<std::string>& netns) {
    std::string raw = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [name, value] : headers) {
        raw += name + ": " + value + "\r\n";
    }
    // An empty body is not the same as none: it sends "Content-Length: 0", while nullopt sends no
    // length at all.
    if (body) {
        raw += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    }
    // Asks the server to close after its reply, which ends the reading when that reply has no
    // length.
    raw += "Connection: close\r\n\r\n";
    if (body) {
        raw += *body;
    }
    return rawExchange(port, raw, netns);
}

}  // namespace quintarel::daemon::testing
