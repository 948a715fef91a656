#include "coordinator/player_request.h"

#include "common/encoding.h"
#include "common/net/local_address.h"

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

// "direct" and "local_addresses": a member that takes direct paths names the addresses its tunnel
// may be reached at besides the one the relay learns; a member that does not names none.
ApiResult<void> readDirect(const nlohmann::json& object, PlayerInfo& player) {
    const auto direct = object.find("direct");
    if (direct == object.end()) {
        return {};
    }
    if (!direct->is_boolean()) {
        return badRequest("Campo 'direct' inválido: debe ser true o false");
    }
    player.direct = direct->get<bool>();
    const auto addresses = object.find("local_addresses");
    if (!player.direct || addresses == object.end()) {
        return {};
    }
    if (!addresses->is_array() || addresses->size() > kMaxLocalAddresses) {
        return badRequest("Campo 'local_addresses' inválido: debe ser una lista de hasta 4 direcciones");
    }
    for (const nlohmann::json& address : *addresses) {
        const std::optional<Endpoint> taken =
            address.is_string() ? localAddress(address.get_ref<const std::string&>()) : std::nullopt;
        if (!taken) {
            return badRequest(
                "Campo 'local_addresses' inválido: cada dirección debe ser una IPv4 privada o una "
                "IPv6 global con su puerto");
        }
        std::string text = formatEndpoint(*taken);
        if (std::ranges::find(player.localAddresses, text) == player.localAddresses.end()) {
            player.localAddresses.push_back(std::move(text));
        }
    }
    return {};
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
    if (ApiResult<void> direct = readDirect(object, player); !direct) {
        return std::unexpected(direct.error());
    }
    return player;
}

}  // namespace quintarel::coordinator
