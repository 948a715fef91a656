#include "coordinator/http_api.h"

#include "common/encoding.h"
#include "coordinator/player_request.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace quintarel::coordinator {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kJsonType = "application/json";
constexpr const char* kTextType = "text/plain; charset=utf-8";
constexpr std::string_view kPublicIpPath = "/ip";

void sendText(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text, kTextType);
}

void sendJson(httplib::Response& res, const Json& body) {
    res.status = 200;
    res.set_content(body.dump(), kJsonType);
}

void sendError(httplib::Response& res, const ApiError& error) {
    sendText(res, error.status, error.text);
}

Json memberJson(const MemberView& member) {
    return Json{{"pubkey", member.pubkey},
                {"nombre", member.nombre},
                {"virtual_ip", member.virtualIp},
                {"endpoint", member.endpoint},
                {"endpoint_local", member.endpointLocal},
                {"public_ip", member.publicIp}};
}

// Texts for the refusals that the server library makes by itself (unknown path, huge body).
std::string defaultErrorText(int status) {
    switch (status) {
    case 404:
        return "Ruta no encontrada";
    case 413:
        return "Cuerpo demasiado grande";
    default:
        return "Petición inválida";
    }
}

}  // namespace

HttpApi::HttpApi(RoomTable& rooms, std::string apiKey, std::string bootId)
    : rooms_(rooms), apiKey_(std::move(apiKey)), bootId_(std::move(bootId)) {}

void HttpApi::install(httplib::Server& server) {
    server.set_payload_max_length(kMaxBodyBytes);

    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        // The public-IP lookup of the desktop program sends no API key; the answer is the caller's own address.
        if (req.path == kPublicIpPath) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        if (!constantTimeEquals(req.get_header_value("X-API-Key"), apiKey_)) {
            sendText(res, 401, "API key inválida");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    server.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
            if (!res.body.empty()) {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            res.set_content(defaultErrorText(res.status), kTextType);
            return httplib::Server::HandlerResponse::Handled;
        }));

    server.Get(std::string(kPublicIpPath), [](const httplib::Request& req, httplib::Response& res) {
        sendText(res, 200, req.remote_addr);
    });

    server.Post("/crear", [this](const httplib::Request& req, httplib::Response& res) {
        const ApiResult<PlayerInfo> player = parsePlayerRequest(req.body);
        if (!player) {
            return sendError(res, player.error());
        }
        const ApiResult<CreatedRoom> created = rooms_.create(*player);
        if (!created) {
            return sendError(res, created.error());
        }
        sendJson(res, Json{{"codigo", created->codigo},
                           {"virtual_ip", created->virtualIp},
                           {"admin_token", created->adminToken},
                           {"udp_token", created->udpToken}});
    });

    server.Post(R"(/unirse/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
        const ApiResult<PlayerInfo> player = parsePlayerRequest(req.body);
        if (!player) {
            return sendError(res, player.error());
        }
        const ApiResult<JoinedRoom> joined = rooms_.join(req.matches[1].str(), *player);
        if (!joined) {
            return sendError(res, joined.error());
        }
        sendJson(res, Json{{"codigo", joined->codigo},
                           {"virtual_ip", joined->virtualIp},
                           {"host", memberJson(joined->host)},
                           {"udp_token", joined->udpToken}});
    });

    server.Get(R"(/estado/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
        const ApiResult<RoomView> state = rooms_.state(req.matches[1].str());
        if (!state) {
            return sendError(res, state.error());
        }
        Json clientes = Json::array();
        for (const MemberView& client : state->clientes) {
            clientes.push_back(memberJson(client));
        }
        sendJson(res, Json{{"server_boot_id", bootId_}, {"host", memberJson(state->host)}, {"clientes", clientes}});
    });

    server.Delete(R"(/cerrar/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string code = req.matches[1].str();
        const bool hasToken = req.has_param("admin_token");
        const bool hasKey = req.has_param("pubkey");
        ApiResult<void> outcome;
        if (hasToken && hasKey) {
            outcome = rooms_.expel(code, req.get_param_value("admin_token"), req.get_param_value("pubkey"));
        } else if (hasToken) {
            outcome = rooms_.close(code, req.get_param_value("admin_token"));
        } else if (hasKey) {
            outcome = rooms_.leave(code, req.get_param_value("pubkey"));
        } else {
            outcome = std::unexpected(ApiError{400, "Falta 'admin_token' o 'pubkey'"});
        }
        if (!outcome) {
            return sendError(res, outcome.error());
        }
        sendJson(res, Json{{"ok", true}});
    });
}

}  // namespace quintarel::coordinator
