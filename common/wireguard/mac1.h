#pragma once

#include "common/wireguard/bytes.h"

// mac1, the first of the two macs at the end of initiations and responses: keyed with the receiver's
// public key, so that the receiver, and a relay that knows the receiver's key, can tell a handshake
// made for it from anything else without any secret.
namespace quintarel::wireguard {

using Mac1Key = Hash;

// BLAKE2s-256("mac1----" || public key): the key under which handshakes to that peer carry their mac1.
Mac1Key mac1KeyFor(const Key& publicKey);

// The mac1 of a whole initiation or response: the keyed BLAKE2s of what precedes its field.
Mac mac1Of(const Mac1Key& key, ByteView handshake);

// Whether `handshake` is an initiation or a response carrying a mac1 made for the owner of `key`.
bool mac1Matches(const Mac1Key& key, ByteView handshake);

}  // namespace quintarel::wireguard
