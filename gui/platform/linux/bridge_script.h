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

// The script message handler that carries the page's calls: window.webkit.messageHandlers.<name>.
inline constexpr std::string_view kBridgeHandlerName = "quintarel";

// The user script that runs before the page's own: window.App, window.runtime.EventsOn and
// window.QUINTAREL_SERVERS = {"es": primaryServer, "us": secondaryServer}.
std::string bridgeScript(std::string_view primaryServer, std::string_view secondaryServer);

// One call as the page posts it: {"id": N, "method": "...", "args": [...]}.
struct CallMessage {
    std::uint64_t id = 0;
    std::string method;
    nlohmann::json args;
};

// Reads a posted call. A message without a usable id cannot be answered and is an error; a message with
// an id but an unknown method or bad arguments is returned with an empty method, so that its promise
// is rejected.
Result<CallMessage> parseCallMessage(std::string_view text);

// The script that settles the promise of call `id`: resolved with the object, or rejected with an Error
// whose message is the error text.
std::string settleScript(std::uint64_t id, const Result<nlohmann::json>& result);

// The script that hands one event to the page's handlers of `name`.
std::string emitScript(std::string_view name, const nlohmann::json& data);

}  // namespace quintarel::gui
