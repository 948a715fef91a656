/*
 * Derives the mac1 key from a public key, then computes or checks a message's mac1 with it; the
 * check reuses the computation, so both cover the same bytes.
 */
#include "common/wireguard/mac1.h"

#include "common/wireguard/blake2s.h"
#include "common/wireguard/messages.h"

#include <openssl/crypto.h>

#include <string_view>

namespace quintarel::wireguard {

Mac1Key mac1KeyFor(const Key& publicKey) {
    constexpr std::string_view kLabelMac1 = "mac1----";
    return hash({textBytes(kLabelMac1), publicKey});
}

Mac mac1Of(const Mac1Key& key, ByteView handshake) {
    return mac(key, handshake.first(mac1Offset(handshake.size())));
}

bool mac1Matches(const Mac1Key& key, ByteView handshake) {
    const std::optional<MessageType> type = messageType(handshake);
    // Also pins the size to 148 or 92 bytes, so mac1Offset gives 116 or 60 and cannot wrap.
    if (type != MessageType::Initiation && type != MessageType::Response) {
        return false;
    }
    const Mac expected = mac1Of(key, handshake);
    return CRYPTO_memcmp(expected.data(), handshake.data() + mac1Offset(handshake.size()), expected.size()) == 0;
}

}  // namespace quintarel::wireguard
