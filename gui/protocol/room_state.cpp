#include "gui/protocol/room_state.h"

#include <sstream>

namespace quintarel::gui {

Result<nlohmann::json> readRoomState(std::string_view body) {
    if (Status shallow = withinJsonDepth(body); !shallow) {
        return fail(shallow.error());
    }
    std::istringstream input{std::string(body)};
    nlohmann::json estado;
    try {
        // The stream extractor stops after the first value and leaves whatever follows it unread.
        input >> estado;
    } catch (const nlohmann::json::exception& error) {
        return fail(error.what());
    }
    if (estado.is_null()) {
        return nlohmann::json::object();
    }
    if (!estado.is_object()) {
        return fail(std::string("json: cannot unmarshal ") + estado.type_name() + " into a room state object");
    }
    return estado;
}

std::string bootIdOf(const nlohmann::json& estado) {
    if (!estado.is_object()) {
        return {};
    }
    auto found = estado.find("server_boot_id");
    return found != estado.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::optional<std::uint64_t> changeCounterOf(const nlohmann::json& estado) {
    const auto found = estado.find("cambios");
    if (found == estado.end() || !found->is_number_unsigned()) {
        return std::nullopt;
    }
    return found->get<std::uint64_t>();
}

bool offersDirectPaths(const nlohmann::json& estado) {
    const auto found = estado.find("direct");
    return found != estado.end() && found->is_boolean() && found->get<bool>();
}

std::optional<jugadorServidor> hostOf(const nlohmann::json& estado) {
    if (!estado.is_object()) {
        return std::nullopt;
    }
    auto found = estado.find("host");
    if (found == estado.end() || !found->is_object()) {
        return std::nullopt;
    }
    return normalizarJugador(*found, kRoleHost);
}

std::vector<jugadorServidor> extraerClientes(const nlohmann::json& estado) {
    std::vector<jugadorServidor> clientes;
    if (!estado.is_object()) {
        return clientes;
    }
    auto found = estado.find("clientes");
    if (found == estado.end() || !found->is_array()) {
        return clientes;
    }
    for (const auto& elemento : *found) {
        if (elemento.is_object()) {
            clientes.push_back(normalizarJugador(elemento, kRoleClient));
        }
    }
    return clientes;
}

}  // namespace quintarel::gui
