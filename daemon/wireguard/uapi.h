#pragma once

#include "daemon/wireguard/engine.h"

#include <string>
#include <string_view>

// The configuration text of userspace WireGuard devices ("set" and "get" requests of the UAPI), on the
// engine. The framing ("set=1", the empty line, "errno=N") belongs to whoever carries the text.
namespace quintarel::wireguard {

// Applies "key=value" lines in order, up to the end or an empty line. Answers 0, or a negative errno
// as the UAPI reports it: -EPROTO for a line without '=', -EINVAL for an unknown key or a bad value.
// Lines before a refused one stay applied.
int uapiSet(Engine& engine, std::string_view lines, Instant now, Actions& out);

// The device's state as "get" lines, each ending with a line feed; keys in lowercase hexadecimal. The
// text holds the private and preshared keys: whoever is done with it wipes it (wiped_string.h).
std::string uapiGet(const Engine& engine);

}  // namespace quintarel::wireguard
