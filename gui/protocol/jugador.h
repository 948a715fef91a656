#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace quintarel::gui {

inline constexpr std::string_view kRoleHost = "HOST";
inline constexpr std::string_view kRoleClient = "CLIENTE";

// The player record as sent to the coordination service with "/crear" and "/unirse/".
struct JugadorReq {
    std::string Pubkey{};         // own public key, Base64
    std::string Nombre{};         // the user name as the page gave it
    std::string Endpoint{};       // always empty
    std::string EndpointLocal{};  // local IP + ":51820"
    std::string PublicIP{};       // public IP, "0.0.0.0" when unknown
    // This member takes direct paths, and the local addresses with the tunnel's port it may be reached
    // at; sent only when `Direct`, so a record without them is the one every service knows.
    bool Direct = false;
    std::vector<std::string> LocalAddresses{};
};

// The record of a member filled from its fields: Endpoint empty, EndpointLocal "%s:51820" of `localIP`.
JugadorReq makeJugadorReq(std::string_view pubKey, std::string_view nombre, std::string_view localIP,
                          std::string_view publicIP);

// The JSON object with "pubkey", "nombre", "endpoint", "endpoint_local", "public_ip", in that order,
// every value a string; then, for a member taking direct paths, "direct": true and "local_addresses".
nlohmann::ordered_json toJson(const JugadorReq& jugador);

// The JSON text sent as the request body. Bytes that are not valid UTF-8 become U+FFFD instead of
// failing the request.
std::string encodeJugadorReq(const JugadorReq& jugador);

// A member as read from the coordination service. `Rol` follows from where the record stood.
struct jugadorServidor {
    std::string Pubkey{};
    std::string Nombre{};
    std::string VirtualIP{};
    std::string EndpointLocal{};
    std::string PublicIP{};
    std::string Endpoint{};
    std::string Rol{};
    // The member takes direct paths ("direct": true), with the "local_addresses" it stated.
    bool Direct = false;
    std::vector<std::string> LocalAddresses{};

    bool operator==(const jugadorServidor&) const = default;
};

// Reads a player record: each of "pubkey", "nombre", "virtual_ip", "endpoint_local", "public_ip" and
// "endpoint" that is a JSON string gives its field; anything else (missing, null, number, ...) gives
// an empty field; "direct" counts only when it is true, and "local_addresses" then gives its texts.
// Nothing is trimmed or validated and reading never fails, whatever `objeto` is.
jugadorServidor normalizarJugador(const nlohmann::json& objeto, std::string_view rol);

// The first eight characters of a key (the whole key when shorter), for debug lines.
std::string_view shortKey(std::string_view key);

}  // namespace quintarel::gui
