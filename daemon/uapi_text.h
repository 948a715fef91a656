#pragma once

#include "common/keys.h"

#include <string>
#include <string_view>

namespace quintarel::daemon {

inline constexpr int kListenPort = 51820;
inline constexpr int kPersistentKeepalive = 12;

// UAPI "set" lines for the device: the private key as received and the fixed listen port.
std::string deviceText(std::string_view privateKeyHex);

// UAPI "set" lines for one peer: its key in lowercase hexadecimal, the endpoint as received, the
// virtual IP as a /32 and the keepalive. Neither "replace_peers" nor "replace_allowed_ips": a second
// call for one key updates that peer and adds to its allowed IPs.
std::string peerText(const Key& publicKey, std::string_view endpoint, std::string_view virtualIP);

// UAPI "set" lines that remove the peer of `publicKey`; a key that is no peer is no error.
std::string removePeerText(const Key& publicKey);

// The "/debug" listing: the device's "get" lines without those whose key is "private_key" or
// "preshared_key", then one more line feed. Instead of the private key, `device_pubkey` with the
// device's public key in lowercase hexadecimal, after the device's other lines.
std::string debugListing(std::string_view getText);

}  // namespace quintarel::daemon
