#pragma once

#include "common/result.h"
#include "gui/protocol/json_depth.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace quintarel::gui {

// What a successful "/crear" answer gives.
struct CreateReply {
    std::string codigo;
    std::string virtualIP;
    std::string adminToken;
    std::string udpToken;
    // The relay the service placed the room on, when it names one; otherwise the one derived from the
    // server's address serves.
    std::string relay;
};

// Checks a "/crear" answer in order: status 200 ("Servidor devolvió error %d: %s" otherwise), the
// body one JSON object nested at most kMaxJsonDepth deep ("Respuesta inválida del servidor: <reason>";
// null reads as an empty object),
// then "codigo", "virtual_ip", "admin_token", "udp_token" each a JSON string
// ("Respuesta incompleta: falta '<key>'" for the first that is not). An optional "relay" string
// ("HOST:PORT") is read when present; any other "relay" is ignored.
Result<CreateReply> readCreateReply(int status, std::string_view body);

// What a successful "/unirse/" answer gives. The code is not read: the joiner keeps the one it sent.
struct JoinReply {
    std::string virtualIP;
    nlohmann::json host;  // a JSON object: the host's player record, for normalizarJugador
    std::string udpToken;
    std::string relay;  // as in CreateReply
};

// Checks a "/unirse/" answer in order: status 200, the body one JSON object nested at most
// kMaxJsonDepth deep ("Respuesta inválida: <reason>"), then "virtual_ip" a string, "host" an object,
// "udp_token" a string; the optional "relay" as for "/crear".
Result<JoinReply> readJoinReply(int status, std::string_view body);

// An answer body for a debug line, with the values of "admin_token" and "udp_token" withheld. A body
// that is not a JSON object (one nested deeper than kMaxJsonDepth counts as none) but names either key
// is withheld whole.
std::string withTokensHidden(std::string_view body);

}  // namespace quintarel::gui
