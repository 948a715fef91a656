#pragma once

#include "common/result.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quintarel::gui {

// The methods of the bound object that the page sees as window.App.<method>.
inline constexpr std::array<std::string_view, 7> kAppMethods = {
    "ObtenerInfo", "ObtenerEstadoSesion", "CambiarServidor", "CrearMundo",
    "UnirseAMundo", "Desconectar",        "ExpulsarCliente",
};

// One call as the page posts it: {"id": N, "method": "...", "args": [...]}.
struct CallMessage {
    std::uint64_t id = 0;
    std::string method;
    nlohmann::json args;
};

// Reads a posted call, to the bound object or to the window (kWindowMethods). A message without a usable id cannot be answered and is an error; a message with
// an id but an unknown method or bad arguments is returned with an empty method, so that its promise
// is rejected.
Result<CallMessage> parseCallMessage(std::string_view text);

}  // namespace quintarel::gui
