#pragma once

#include "daemon/wireguard/engine.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

// The configuration text of userspace WireGuard devices ("set" and "get" requests of the UAPI), on the
// engine. The framing ("set=1", the empty line, "errno=N") belongs to whoever carries the text.
namespace quintarel::wireguard {

// A "set" line that was refused.
struct UapiRefusal {
    // The negative errno the UAPI answers with: -EPROTO for a line without '=', -EINVAL for an unknown
    // key or a bad value, -ENOSPC for a new peer on a device that holds all it may, or what a hook
    // answered.
    int code = 0;
    // 1 for the first line.
    std::size_t lineNumber = 0;
    // The line as it came, its key alone where the value is a key of the device's or a preshared key,
    // empty for a line without '='.
    std::string line;
    // Why, where the errno alone would not say it.
    std::string reason;
};

using UapiStatus = std::expected<void, UapiRefusal>;

// What the UAPI's "errno=N" line answers for `status`: 0, or the refusal's negative errno.
inline int uapiErrno(const UapiStatus& status) {
    return status ? 0 : status.error().code;
}

// "line 3: allowed_ip=10.99.0.300/32", with the reason after it when there is one, for error texts.
std::string describe(const UapiRefusal& refusal);

// The device lines that act beyond the engine, as a runner's sockets. A hook applies its line, the
// engine's record of the value included, and answers 0 or a negative errno (nothing then changed);
// without one the value is only recorded.
struct UapiHooks {
    std::function<int(std::uint16_t)> listenPort;
    std::function<int(std::uint32_t)> fwmark;
};

// Applies "key=value" lines in order, up to the end or an empty line. Lines before a refused one stay
// applied.
UapiStatus uapiSet(Engine& engine, std::string_view lines, Instant now, Actions& out, const UapiHooks& hooks = {});

// The device's state as "get" lines, each ending with a line feed; keys in lowercase hexadecimal. The
// text holds the private and preshared keys: whoever is done with it wipes it (wiped_string.h).
// Refusals have lines of their own, for the reasons counted at least once: "dropped_<reason>=N" among
// the device's lines (every refusal of the engine) and at the end of each peer's (that peer's). Tools
// that read the protocol skip keys they do not know.
std::string uapiGet(const Engine& engine);

}  // namespace quintarel::wireguard
