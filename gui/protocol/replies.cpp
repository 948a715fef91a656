#include "gui/protocol/replies.h"

#include <array>

namespace quintarel::gui {

namespace {

// The whole body as one JSON object; null reads as an object without members.
Result<nlohmann::json> parseObject(std::string_view body) {
    if (Status shallow = withinJsonDepth(body); !shallow) {
        return fail(shallow.error());
    }
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& error) {
        return fail(error.what());
    }
    if (value.is_null()) {
        return nlohmann::json::object();
    }
    if (!value.is_object()) {
        return fail(std::string("json: cannot unmarshal ") + value.type_name() + " into an object");
    }
    return value;
}

Status statusOk(int status, std::string_view body) {
    if (status != 200) {
        return fail("Servidor devolvió error " + std::to_string(status) + ": " + std::string(body));
    }
    return {};
}

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// The optional "relay" of a reply: a non-empty string, or nothing.
std::string relayOf(const nlohmann::json& object) {
    const nlohmann::json* relay = member(object, "relay");
    return relay != nullptr && relay->is_string() ? relay->get<std::string>() : std::string();
}

std::string missing(std::string_view key) {
    return "Respuesta incompleta: falta '" + std::string(key) + "'";
}

}  // namespace

Result<CreateReply> readCreateReply(int status, std::string_view body) {
    if (auto ok = statusOk(status, body); !ok) {
        return fail(ok.error());
    }
    auto object = parseObject(body);
    if (!object) {
        return fail("Respuesta inválida del servidor: " + object.error());
    }
    CreateReply respuesta;
    const std::array<std::pair<const char*, std::string*>, 4> fields{{
        {"codigo", &respuesta.codigo},
        {"virtual_ip", &respuesta.virtualIP},
        {"admin_token", &respuesta.adminToken},
        {"udp_token", &respuesta.udpToken},
    }};
    for (const auto& [key, field] : fields) {
        const nlohmann::json* value = member(*object, key);
        if (value == nullptr || !value->is_string()) {
            return fail(missing(key));
        }
        *field = value->get<std::string>();
    }
    respuesta.relay = relayOf(*object);
    return respuesta;
}

Result<JoinReply> readJoinReply(int status, std::string_view body) {
    if (auto ok = statusOk(status, body); !ok) {
        return fail(ok.error());
    }
    auto object = parseObject(body);
    if (!object) {
        return fail("Respuesta inválida: " + object.error());
    }
    const nlohmann::json* virtualIP = member(*object, "virtual_ip");
    if (virtualIP == nullptr || !virtualIP->is_string()) {
        return fail(missing("virtual_ip"));
    }
    const nlohmann::json* host = member(*object, "host");
    if (host == nullptr || !host->is_object()) {
        return fail(missing("host"));
    }
    const nlohmann::json* udpToken = member(*object, "udp_token");
    if (udpToken == nullptr || !udpToken->is_string()) {
        return fail(missing("udp_token"));
    }
    return JoinReply{
        .virtualIP = virtualIP->get<std::string>(),
        .host = *host,
        .udpToken = udpToken->get<std::string>(),
        .relay = relayOf(*object),
    };
}

std::string withTokensHidden(std::string_view body) {
    constexpr std::array<const char*, 2> kSecrets{"admin_token", "udp_token"};
    // One nested too deep to be written out again is treated as any other text that is not an object.
    nlohmann::ordered_json value;
    if (withinJsonDepth(body)) {
        value = nlohmann::ordered_json::parse(body, nullptr, false);
    }
    if (!value.is_discarded() && value.is_object()) {
        for (const char* key : kSecrets) {
            if (value.contains(key)) {
                value[key] = "[oculto]";
            }
        }
        return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
    for (const char* key : kSecrets) {
        if (body.find(key) != std::string_view::npos) {
            return "[respuesta oculta: " + std::to_string(body.size()) + " bytes]";
        }
    }
    return std::string(body);
}

}  // namespace quintarel::gui
