#include "coordinator/player_request.h"

#include "common/encoding.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace quintarel::coordinator {

namespace {

// Generous for a name or an address, small enough that a room of 254 members stays small.
constexpr std::size_t kMaxFieldLength = 128;

std::unexpected<ApiError> badRequest(std::string text) {
    return std::unexpected(ApiError{400, std::move(text)});
}

// A text field: none when it is missing, an error when it is of another type or too long.
std::expected<std::optional<std::string>, ApiError> textField(const nlohmann::json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end()) {
        return std::nullopt;
    }
    if (!found->is_string()) {
        return badRequest(std::string("Campo '") + key + "' inválido: debe ser un texto");
    }
    const auto& text = found->get_ref<const std::string&>();
    if (text.size() > kMaxFieldLength) {
        return badRequest(std::string("Campo '") + key + "' demasiado largo");
    }
    // Control characters have no place in a name or an address, and each one would take six bytes
    // in every room state that lists the member.
    if (std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
        return badRequest(std::string("Campo '") + key + "' inválido: no puede contener caracteres de control");
    }
    return text;
}

}  // namespace

ApiResult<PlayerInfo> parsePlayerRequest(std::string_view body) {
    const nlohmann::json object = nlohmann::json::parse(body, nullptr, false);
    if (object.is_discarded() || !object.is_object()) {
        return badRequest("Cuerpo inválido: se esperaba un objeto JSON");
    }
    PlayerInfo player;
    struct Field {
        const char* key;
        std::string PlayerInfo::*target;
        bool required;
    };
    constexpr Field fields[] = {
        {"pubkey", &PlayerInfo::pubkey, true},
        {"nombre", &PlayerInfo::nombre, true},
        {"endpoint", &PlayerInfo::endpoint, false},
        {"endpoint_local", &PlayerInfo::endpointLocal, false},
        {"public_ip", &PlayerInfo::publicIp, false},
    };
    for (const Field& field : fields) {
        auto value = textField(object, field.key);
        if (!value) {
            return std::unexpected(value.error());
        }
        if (!*value) {
            if (field.required) {
                return badRequest(std::string("Falta '") + field.key + "'");
            }
            continue;
        }
        player.*field.target = std::move(**value);
    }
    const std::optional<Bytes> key = fromBase64(player.pubkey);
    if (!key || key->size() != player.publicKey.size()) {
        return badRequest("Campo 'pubkey' inválido: debe ser una clave pública de 32 bytes en Base64");
    }
    std::ranges::copy(*key, player.publicKey.begin());
    return player;
}

}  // namespace quintarel::coordinator
