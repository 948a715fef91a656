#pragma once

#include "common/result.h"
#include "gui/protocol/json_depth.h"
#include "gui/protocol/jugador.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quintarel::gui {

// Reads the room state from a 200 answer of "/estado/": the first JSON value of the body, text after
// it ignored; the literal null reads as an empty object. An error (a body nested deeper than
// kMaxJsonDepth anywhere, not JSON, or a value that is not an object) is the text for
// "[ERROR] Error decodificando estado: %v".
Result<nlohmann::json> readRoomState(std::string_view body);

// "server_boot_id" when it is a JSON string, else the empty text.
std::string bootIdOf(const nlohmann::json& estado);

// "cambios", the room's change counter, when it is a non-negative JSON integer. A server that sends it
// offers the room watch (see watchURL); one that does not is polled on the plain period.
std::optional<std::uint64_t> changeCounterOf(const nlohmann::json& estado);

// Whether the service offers direct paths between members: "direct" is true. One that does not gets
// no record stating them, and its members' daemons no candidates.
bool offersDirectPaths(const nlohmann::json& estado);

// The "host" member read with the role "HOST", when it is a JSON object.
std::optional<jugadorServidor> hostOf(const nlohmann::json& estado);

// The "clientes" that are JSON objects, in array order, read with the role "CLIENTE"; none when
// "clientes" is missing or not an array.
std::vector<jugadorServidor> extraerClientes(const nlohmann::json& estado);

}  // namespace quintarel::gui
