#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace quintarel::http {

// The request methods the APIs know: HTTP/1.1's, PATCH, and PRI (HTTP/2's preface). The library
// passes any token on as a method, and each API refuses the others in its own way.
inline constexpr std::array<std::string_view, 10> kKnownMethods = {"GET",     "HEAD",    "POST",  "PUT",   "DELETE",
                                                                   "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};

constexpr bool isKnownMethod(std::string_view method) {
    return std::ranges::find(kKnownMethods, method) != kKnownMethods.end();
}

}  // namespace quintarel::http
