#pragma once

#include <string>
#include <string_view>

namespace quintarel::daemon {

// One reply of the control API, independent of the HTTP server that sends it.
struct Reply {
    int status = 200;
    std::string body;
    std::string contentType;  // empty: no Content-Type header
    bool nosniff = false;     // adds "X-Content-Type-Options: nosniff"
    std::string cause = {};   // one of common/up_cause.h, in its header; empty: no header

    bool operator==(const Reply&) const = default;
};

inline constexpr std::string_view kPlainTextUtf8 = "text/plain; charset=utf-8";

// An error reply: the message and one line feed, as plain UTF-8 text that must not be sniffed.
inline Reply errorReply(int status, std::string_view message) {
    return Reply{status, std::string(message) + "\n", std::string(kPlainTextUtf8), true};
}

// A success without body or Content-Type.
inline Reply emptyReply() {
    return Reply{};
}

}  // namespace quintarel::daemon
