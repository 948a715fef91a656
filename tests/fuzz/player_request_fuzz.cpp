// Arbitrary bodies for create and join: the parser accepts or refuses each with a 400, and what it
// accepts holds a 32-byte key whose one Base64 text is the one it was given.
#include "common/encoding.h"
#include "coordinator/player_request.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quintarel;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto player = coordinator::parsePlayerRequest(body);
    if (!player) {
        if (player.error().status != 400 || player.error().text.empty()) {
            __builtin_trap();
        }
        return 0;
    }
    if (toBase64(player->publicKey) != player->pubkey) {
        __builtin_trap();
    }
    return 0;
}
