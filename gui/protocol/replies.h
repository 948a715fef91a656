#pragma once

#include "common/result.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace quintarel::gui {

// What a successful "/crear" answer gives.
struct RespuestaCrear {
    std::string codigo;
    std::string virtualIP;
    std::string adminToken;
    std::string udpToken;
};

// Checks a "/crear" answer in order: status 200 ("Servidor devolvió error %d: %s" otherwise), the
// body one JSON object ("Respuesta inválida del servidor: <reason>"; null reads as an empty object),
// then "codigo", "virtual_ip", "admin_token", "udp_token" each a JSON string
// ("Respuesta incompleta: falta '<key>'" for the first that is not).
Result<RespuestaCrear> leerRespuestaCrear(int status, std::string_view body);

// What a successful "/unirse/" answer gives. The code is not read: the joiner keeps the one it sent.
struct RespuestaUnirse {
    std::string virtualIP;
    nlohmann::json host;  // a JSON object: the host's player record, for normalizarJugador
    std::string udpToken;
};

// Checks a "/unirse/" answer in order: status 200, the body one JSON object ("Respuesta inválida:
// <reason>"), then "virtual_ip" a string, "host" an object, "udp_token" a string.
Result<RespuestaUnirse> leerRespuestaUnirse(int status, std::string_view body);

// An answer body for a debug line, with the values of "admin_token" and "udp_token" withheld. A body
// that is not a JSON object but names either key is withheld whole.
std::string ocultarTokens(std::string_view body);

}  // namespace quintarel::gui
