#include "daemon/wireguard/peer.h"

namespace quintarel::wireguard {

Peer::Peer(const Key& key) : publicKey(key) {
    cookies.setPeerKey(key);
}

Peer::~Peer() {
    wipe(presharedKey);
}

}  // namespace quintarel::wireguard
