#include "common/keys.h"

#include "common/sodium.h"

#include <sodium.h>

namespace quintarel {

KeyPair::~KeyPair() {
    sodium_memzero(privateKey.data(), privateKey.size());
}

void clampPrivateKey(Key& key) {
    key[0] &= 248;
    key[31] &= 127;
    key[31] |= 64;
}

Key publicKeyFor(const Key& privateKey) {
    ensureSodium();
    Key publicKey{};
    crypto_scalarmult_curve25519_base(publicKey.data(), privateKey.data());
    return publicKey;
}

KeyPair generateKeyPair() {
    ensureSodium();
    KeyPair pair;
    randombytes_buf(pair.privateKey.data(), pair.privateKey.size());
    clampPrivateKey(pair.privateKey);
    pair.publicKey = publicKeyFor(pair.privateKey);
    return pair;
}

}  // namespace quintarel
