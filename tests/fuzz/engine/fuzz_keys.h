#pragma once

#include "daemon/wireguard/crypto.h"

namespace quintarel::wireguard::fuzzing {

// Fixed keys, so that the seed corpus can hold messages that authenticate: the engine under test is
// "responder", its one peer "initiator". Private keys are 32 repeated bytes, clamped.
inline Key fixedPrivateKey(std::uint8_t fill) {
    Key key{};
    key.fill(fill);
    key[0] &= 248;
    key[31] &= 127;
    key[31] |= 64;
    return key;
}

inline const Key kResponderPrivate = fixedPrivateKey(0x11);
inline const Key kInitiatorPrivate = fixedPrivateKey(0x22);
inline const Key kPresharedKey = fixedPrivateKey(0x33);

}  // namespace quintarel::wireguard::fuzzing
