#pragma once

#include "common/wireguard/mac1.h"

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace quintarel::coordinator {

// The keyed BLAKE2s of mac1, fetched from OpenSSL once and shared by every relay thread.
class Mac1Algorithm {
public:
    // Throws std::runtime_error when OpenSSL offers no BLAKE2SMAC.
    Mac1Algorithm();

private:
    friend class Mac1Check;

    struct Free {
        void operator()(EVP_MAC* mac) const;
    };
    std::unique_ptr<EVP_MAC, Free> mac_;
};

// The mac1 checks of one handshake against the keys of one or many members, on one thread. One
// context serves them all, keyed anew for each member: measured (coordinator_bench, Mac1Forms), that
// costs what the hashing costs, where a context made for each check costs about 13 % more alone and
// 40 % more with four threads checking at once, and one prepared per member and copied for each check
// a few per cent more alone and 10 to 35 % more with four threads (every copy counts on the
// algorithm's one shared reference count). A member's key itself is derived once, when it joins
// (mac1KeyFor).
class Mac1Check {
public:
    // Throws std::runtime_error when OpenSSL cannot make the context.
    Mac1Check(const Mac1Algorithm& algorithm, std::span<const std::uint8_t> handshake);

    // Whether the handshake is an initiation or a response carrying a mac1 made for the owner of `key`.
    bool madeFor(const wireguard::Mac1Key& key);

private:
    struct Free {
        void operator()(EVP_MAC_CTX* context) const;
    };

    std::span<const std::uint8_t> handshake_;
    // Where the mac1 starts; zero when the datagram is no handshake.
    std::size_t offset_ = 0;
    std::unique_ptr<EVP_MAC_CTX, Free> context_;
    bool keyed_ = false;
};

}  // namespace quintarel::coordinator
