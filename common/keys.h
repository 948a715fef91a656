#pragma once

#include <array>
#include <cstdint>

namespace quintarel {

using Key = std::array<std::uint8_t, 32>;

// A Curve25519 key pair for WireGuard. The private key is wiped from memory when the pair goes away.
struct KeyPair {
    Key privateKey{};
    Key publicKey{};

    KeyPair() = default;
    KeyPair(const KeyPair&) = default;
    KeyPair& operator=(const KeyPair&) = default;
    ~KeyPair();
};

// A fresh private key from the secure random source, clamped as Curve25519 requires, and its public key.
KeyPair generateKeyPair();

// Clears the lowest three bits of the first byte and the highest bit of the last, and sets the bit below it.
void clampPrivateKey(Key& key);

// The scalar multiplication of `privateKey` with the standard base point.
Key publicKeyFor(const Key& privateKey);

}  // namespace quintarel
