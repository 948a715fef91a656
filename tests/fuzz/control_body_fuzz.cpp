// Arbitrary bodies for the daemon's "/up" and "/add_peer": parsing never fails in any way but an
// error value, and whatever passes the field rules makes device text of exactly its own lines, so no
// body can smuggle a UAPI key into the device.
#include "daemon/field_rules.h"
#include "daemon/request_bodies.h"
#include "daemon/uapi_text.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

std::size_t lines(std::string_view text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quintarel::daemon;
    if (size == 0) {
        return 0;
    }
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0) {
        const auto up = parseUpReq(body);
        if (up && isVirtualLanAddress(up->VirtualIP) && isHexKey(up->PrivateKey) &&
            lines(deviceText(up->PrivateKey)) != 2) {
            __builtin_trap();
        }
        return 0;
    }
    const auto peer = parsePeerReq(body);
    if (!peer) {
        return 0;
    }
    const auto key = decodePublicKey(peer->PublicKey);
    if (key && isNumericEndpoint(peer->Endpoint) && isVirtualLanAddress(peer->VirtualIP) &&
        lines(peerText(*key, peer->Endpoint, peer->VirtualIP)) != 4) {
        __builtin_trap();
    }
    return 0;
}
