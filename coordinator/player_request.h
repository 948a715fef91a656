#pragma once

#include "coordinator/room_table.h"

#include <string_view>

namespace quintarel::coordinator {

// Reads the player record that create and join carry: a JSON object with "pubkey" (standard Base64
// of 32 bytes) and "nombre", both required, and the optional texts "endpoint", "endpoint_local" and
// "public_ip"; the optional boolean "direct" (the member takes direct paths) and, with it true, up to
// four "local_addresses" as localAddress takes them. Any other key is ignored. Every refusal is a 400
// with a text naming the field.
ApiResult<PlayerInfo> parsePlayerRequest(std::string_view body);

}  // namespace quintarel::coordinator
