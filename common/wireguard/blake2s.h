#pragma once

#include "common/wireguard/bytes.h"

#include <initializer_list>

// The protocol's uses of BLAKE2s, through OpenSSL. A failure of OpenSSL itself (no memory, the
// algorithm missing from the build) throws std::runtime_error: it means a broken installation, not
// bad input.
namespace quintarel::wireguard {

// BLAKE2s-256 of the concatenation of `parts`.
Hash hash(std::initializer_list<ByteView> parts);

// Keyed BLAKE2s with a 16-byte output, as mac1, mac2 and the cookie use it.
Mac mac(ByteView key, ByteView data);

// HMAC over BLAKE2s-256, as the key derivation uses it.
Hash hmac(ByteView key, std::initializer_list<ByteView> parts);

}  // namespace quintarel::wireguard
