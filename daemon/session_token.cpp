#include "daemon/session_token.h"

#include "common/encoding.h"

#include <sodium.h>

#include <array>

namespace quintarel::daemon {

Result<std::string> makeSessionToken() {
    if (::sodium_init() < 0) {
        return fail("the secure random source could not be initialised");
    }
    std::array<std::uint8_t, 32> bytes{};
    ::randombytes_buf(bytes.data(), bytes.size());
    std::string token = toHex(bytes);
    ::sodium_memzero(bytes.data(), bytes.size());
    return token;
}

}  // namespace quintarel::daemon
