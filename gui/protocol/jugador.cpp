#include "gui/protocol/jugador.h"

namespace quintarel::gui {

JugadorReq makeJugadorReq(std::string_view pubKey, std::string_view nombre, std::string_view localIP,
                          std::string_view publicIP) {
    return JugadorReq{
        .Pubkey = std::string(pubKey),
        .Nombre = std::string(nombre),
        .Endpoint = {},
        .EndpointLocal = std::string(localIP) + ":51820",
        .PublicIP = std::string(publicIP),
        .Direct = false,
        .LocalAddresses = {},
    };
}

nlohmann::ordered_json toJson(const JugadorReq& jugador) {
    nlohmann::ordered_json object;
    object["pubkey"] = jugador.Pubkey;
    object["nombre"] = jugador.Nombre;
    object["endpoint"] = jugador.Endpoint;
    object["endpoint_local"] = jugador.EndpointLocal;
    object["public_ip"] = jugador.PublicIP;
    if (jugador.Direct) {
        object["direct"] = true;
        object["local_addresses"] = jugador.LocalAddresses;
    }
    return object;
}

std::string encodeJugadorReq(const JugadorReq& jugador) {
    return toJson(jugador).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

jugadorServidor normalizarJugador(const nlohmann::json& objeto, std::string_view rol) {
    auto text = [&objeto](const char* key) -> std::string {
        if (!objeto.is_object()) {
            return {};
        }
        auto found = objeto.find(key);
        return found != objeto.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    jugadorServidor jugador{
        .Pubkey = text("pubkey"),
        .Nombre = text("nombre"),
        .VirtualIP = text("virtual_ip"),
        .EndpointLocal = text("endpoint_local"),
        .PublicIP = text("public_ip"),
        .Endpoint = text("endpoint"),
        .Rol = std::string(rol),
        .Direct = false,
        .LocalAddresses = {},
    };
    if (!objeto.is_object()) {
        return jugador;
    }
    const auto direct = objeto.find("direct");
    jugador.Direct = direct != objeto.end() && direct->is_boolean() && direct->get<bool>();
    const auto addresses = objeto.find("local_addresses");
    if (jugador.Direct && addresses != objeto.end() && addresses->is_array()) {
        for (const auto& address : *addresses) {
            if (address.is_string()) {
                jugador.LocalAddresses.push_back(address.get<std::string>());
            }
        }
    }
    return jugador;
}

std::string_view shortKey(std::string_view key) {
    return key.substr(0, 8);
}

}  // namespace quintarel::gui
