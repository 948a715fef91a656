#include "common/platform/errno_text.h"

#include <cerrno>
#include <cstring>

namespace quintarel {

std::string errnoText(int code) {
    // The C runtime's strerror knows only the classic values; the socket ones read "Unknown error".
    switch (code) {
    case EADDRINUSE:
        return "Address already in use";
    case EADDRNOTAVAIL:
        return "Cannot assign requested address";
    case EAFNOSUPPORT:
        return "Address family not supported by protocol";
    case ECONNREFUSED:
        return "Connection refused";
    case ECONNRESET:
        return "Connection reset by peer";
    case EHOSTUNREACH:
        return "No route to host";
    case EMSGSIZE:
        return "Message too long";
    case ENETDOWN:
        return "Network is down";
    case ENETUNREACH:
        return "Network is unreachable";
    case ENOBUFS:
        return "No buffer space available";
    case EOPNOTSUPP:
        return "Operation not supported";
    case ETIMEDOUT:
        return "Connection timed out";
    default:
        return std::strerror(code);
    }
}

}  // namespace quintarel
