#pragma once

#include "common/keys.h"
#include "common/net/endpoint.h"

#include <optional>
#include <string_view>

namespace quintarel::daemon {

// The values that go into UAPI text and system commands are checked against these rules first, so
// that no line feed, "=" or option can reach the device or a command line.

// Four decimal numbers from 0 to 255 without leading zeros, joined by dots; nothing else.
bool isDottedIPv4(std::string_view text);

// A dotted IPv4 address of the virtual LAN, 10.99.0.1 to 10.99.0.254: the only addresses the adapter may
// take or route to a peer, so that no token holder can steer the computer's other traffic into the
// tunnel.
bool isVirtualLanAddress(std::string_view text);

// Exactly 64 hexadecimal characters of either letter case.
bool isHexKey(std::string_view text);

// A dotted-decimal IPv4 address, or an IPv6 address in square brackets, then ":" and a decimal port
// from 1 to 65535 without leading zeros; nothing else.
bool isNumericEndpoint(std::string_view text);

// A numeric endpoint (isNumericEndpoint) where a peer may be reached directly (isDirectCandidate).
std::optional<Endpoint> directCandidate(std::string_view text);

// "Quintarel_HELLO:<room code>:<HOST|CLIENTE>:<public key>:<token>": a room code of 1 to 16 capital
// letters and digits, a public key as decodePublicKey reads it, a token of 1 to 128 printable ASCII
// characters other than ':' and space; nothing else.
bool isRelayHello(std::string_view text);

// The public key a relay hello names, when `text` is a relay hello.
std::optional<Key> relayHelloPublicKey(std::string_view text);

// The 32 bytes of a key written in standard Base64 with padding, or nothing.
std::optional<Key> decodePublicKey(std::string_view text);

}  // namespace quintarel::daemon
