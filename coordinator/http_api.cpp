#include "coordinator/http_api.h"

#include "common/encoding.h"
#include "common/http/methods.h"
#include "common/http/query.h"
#include "common/net/endpoint.h"
#include "coordinator/player_request.h"

#include <nlohmann/json.hpp>

#include <charconv>

namespace quintarel::coordinator {

namespace {

using Json = nlohmann::ordered_json;
using http::Response;

constexpr const char* kJsonType = "application/json";
constexpr const char* kTextType = "text/plain; charset=utf-8";
constexpr std::string_view kPublicIpPath = "/ip";

Response text(int status, std::string body) {
    return Response{status, kTextType, std::move(body), {}};
}

// `dump` throws on a string that is not valid UTF-8, so text from players must be valid by the
// time it gets here.
Response json(const Json& body) {
    return Response{200, kJsonType, body.dump(), {}};
}

Response error(const ApiError& refusal) {
    return text(refusal.status, refusal.text);
}

Response tooMany(std::string body, std::chrono::seconds wait) {
    Response reply = text(429, std::move(body));
    reply.headers.emplace_back("Retry-After", std::to_string(wait.count()));
    return reply;
}

Response lookupsExhausted(std::chrono::seconds wait) {
    return tooMany("Demasiados códigos de sala inexistentes desde tu conexión; vuelve a intentarlo más tarde", wait);
}

// A member that takes direct paths is listed with its local addresses; the others as before.
Json memberJson(const MemberView& member) {
    Json record{{"pubkey", member.pubkey},
                {"nombre", member.nombre},
                {"virtual_ip", member.virtualIp},
                {"endpoint", member.endpoint},
                {"endpoint_local", member.endpointLocal},
                {"public_ip", member.publicIp}};
    if (member.direct) {
        record["direct"] = true;
        record["local_addresses"] = member.localAddresses;
    }
    return record;
}

// A room placed on a relay of its own names it; the others leave the key out, as clients expect.
void withRelay(Json& reply, const std::string& relay) {
    if (!relay.empty()) {
        reply["relay"] = relay;
    }
}

// The code of "<prefix><code>", where the code is one non-empty path segment.
std::optional<std::string_view> codeAfter(std::string_view path, std::string_view prefix) {
    if (!path.starts_with(prefix)) {
        return std::nullopt;
    }
    const std::string_view code = path.substr(prefix.size());
    // After "/estado/", the path "/estado/ABC" yields "ABC"; "/estado/" and "/estado/ABC/x" yield
    // none.
    if (code.empty() || code.find('/') != std::string_view::npos) {
        return std::nullopt;
    }
    // The view points into `path`, so it lasts only as long as the request's own string.
    return code;
}

// The requester's address as the relay holds its members' (IPv4 also when it came IPv4-mapped), to be
// compared with theirs; the port plays no part there.
std::optional<Endpoint> requesterAddress(std::string_view peerAddress) {
    const std::optional<IpAddress> address = parseIpAddress(peerAddress);
    if (!address) {
        return std::nullopt;
    }
    return Endpoint{unmapped(*address), 0};
}

}  // namespace

Response bodyTooLargeReply() {
    return text(413, "Cuerpo demasiado grande");
}

HttpApi::HttpApi(RoomTable& rooms, SourceQuotas& quotas, std::string apiKey, std::string bootId,
                 RoomWatches::Options watches)
    : rooms_(rooms), quotas_(quotas), apiKey_(std::move(apiKey)), bootId_(std::move(bootId)),
      watches_(std::make_unique<RoomWatches>([this](std::string_view code) { return readState(code); },
                                             [this](std::string_view code) -> std::optional<std::uint64_t> {
                                                 const ApiResult<std::uint64_t> cambios = rooms_.changeCounterOf(code);
                                                 return cambios ? std::optional(*cambios) : std::nullopt;
                                             },
                                             watches)) {
    rooms_.setChangeListener([watches = watches_.get()](std::string_view code) { watches->roomChanged(code); });
}

// Detaches the listener before the members go: it holds a bare pointer to `watches_`, which is
// destroyed right after this body.
HttpApi::~HttpApi() {
    rooms_.setChangeListener({});
}

// `responder` is used up on exactly one path, either sent here or moved into the watch.
void HttpApi::serve(const http::Request& request, http::Responder responder) {
    const std::optional<WatchRequest> watch = watchRequest(request);
    // A watch passes every check of a plain read first; a refused one, one for a room that is gone
    // and one whose counter is stale are answered at once.
    std::optional<Response> now = answerOrWait(request, watch);
    if (now) {
        responder.send(std::move(*now));
        return;
    }
    // Under the code as the room table reports its changes, however the client spelled it.
    watches_->watch(normalizeCode(watch->code).value_or(watch->code), watch->since, sourceKey(request.peerAddress),
                    std::move(responder));
}

// None does not mean a bad request: a GET without a usable "esperar" is then answered as a plain
// read, and so is a HEAD, even with one.
auto HttpApi::watchRequest(const http::Request& request) const -> std::optional<WatchRequest> {
    const std::optional<std::string_view> code = codeAfter(request.path, "/estado/");
    if (request.method != "GET" || !code) {
        return std::nullopt;
    }
    const std::optional<std::string> since = http::queryValue(http::parseQuery(request.query), "esperar");
    std::uint64_t value = 0;
    // The number must fill the whole value: "12" asks to wait on counter 12, while "12x" stops at
    // the x and is no watch.
    if (!since || since->empty() || since->size() > 20 ||
        std::from_chars(since->data(), since->data() + since->size(), value).ptr != since->data() + since->size()) {
        return std::nullopt;
    }
    return WatchRequest{std::string(*code), value};
}

// An empty answer needs a watch and none is passed, so the dereference finds a reply. A GET with
// "esperar" therefore gets the current state at once.
Response HttpApi::handle(const http::Request& request) {
    return *answerOrWait(request, std::nullopt);
}

std::optional<Response> HttpApi::answerOrWait(const http::Request& request, const std::optional<WatchRequest>& watch) {
    const std::string_view method = request.method;
    // An unknown method makes a malformed request.
    if (!http::isKnownMethod(method)) {
        return text(400, "Petición inválida");
    }
    const bool get = method == "GET" || method == "HEAD";
    // The public-IP lookup of the desktop program sends no API key; the answer is the caller's own address.
    if (request.path == kPublicIpPath) {
        return get ? text(200, request.peerAddress) : text(404, "Ruta no encontrada");
    }
    if (!constantTimeEquals(request.header("X-API-Key").value_or(""), apiKey_)) {
        return text(401, "API key inválida");
    }

    const std::string source = sourceKey(request.peerAddress);
    if (method == "POST" && request.path == "/crear") {
        return create(request, source);
    }
    const auto code = method == "POST"     ? codeAfter(request.path, "/unirse/")
                      : get                ? codeAfter(request.path, "/estado/")
                      : method == "DELETE" ? codeAfter(request.path, "/cerrar/")
                                           : std::nullopt;
    if (!code) {
        return text(404, "Ruta no encontrada");
    }
    // Every route with a code tells whether the room exists: a source that keeps asking for codes
    // that do not is walking the code space.
    const std::string lookupBlock = lookupSourceKey(request.peerAddress);
    if (const auto wait = quotas_.checkLookup(source, lookupBlock); wait.count() > 0) {
        // The room is still in use when its members are refused: it must not close as abandoned
        // meanwhile. The answer is the same whether or not it exists.
        (void)rooms_.changeCounterOf(*code);
        return lookupsExhausted(wait);
    }
    if (get) {
        std::optional<Response> reply = state(*code, watch);
        if (reply && reply->status == 404) {
            quotas_.takeLookup(source, lookupBlock);
        }
        return reply;
    }
    Response reply = method == "POST" ? join(request, *code, source) : leave(request, *code, source);
    if (reply.status == 404) {
        quotas_.takeLookup(source, lookupBlock);
    }
    return reply;
}

Response HttpApi::create(const http::Request& request, const std::string& source) {
    if (const auto wait = quotas_.take(source, QuotaKind::RoomCreation); wait.count() > 0) {
        return tooMany("Demasiadas salas creadas desde tu conexión; vuelve a intentarlo en unos minutos", wait);
    }
    ApiResult<PlayerInfo> player = parsePlayerRequest(request.body);
    if (!player) {
        return error(player.error());
    }
    player->source = source;
    const ApiResult<CreatedRoom> created = rooms_.create(*player);
    if (!created) {
        return error(created.error());
    }
    Json reply{{"codigo", created->codigo},
               {"virtual_ip", created->virtualIp},
               {"admin_token", created->adminToken},
               {"udp_token", created->udpToken}};
    withRelay(reply, created->relay);
    return json(reply);
}

Response HttpApi::join(const http::Request& request, std::string_view code, const std::string& source) {
    if (const auto wait = quotas_.take(source, QuotaKind::Join); wait.count() > 0) {
        return tooMany("Demasiados intentos de unirse desde tu conexión; vuelve a intentarlo en unos minutos", wait);
    }
    ApiResult<PlayerInfo> player = parsePlayerRequest(request.body);
    if (!player) {
        return error(player.error());
    }
    player->source = source;
    const ApiResult<JoinedRoom> joined = rooms_.join(code, *player);
    if (!joined) {
        return error(joined.error());
    }
    Json reply{{"codigo", joined->codigo},
               {"virtual_ip", joined->virtualIp},
               {"host", memberJson(joined->host)},
               {"udp_token", joined->udpToken}};
    withRelay(reply, joined->relay);
    return json(reply);
}

std::optional<Response> HttpApi::state(std::string_view code, const std::optional<WatchRequest>& watch) {
    if (watch) {
        // Only the counter: the state is built when the watch is answered.
        const ApiResult<std::uint64_t> cambios = rooms_.changeCounterOf(code);
        if (!cambios) {
            return error(cambios.error());
        }
        if (*cambios == watch->since) {
            return std::nullopt;
        }
    }
    return stateReply(code, nullptr);
}

RoomWatches::Reading HttpApi::readState(std::string_view code) {
    RoomWatches::Reading reading;
    // When the table refuses the code, the reply is that refusal and `reading.cambios` is left as
    // it was.
    reading.reply = std::make_shared<const Response>(stateReply(code, &reading.cambios));
    return reading;
}

Response HttpApi::stateReply(std::string_view code, std::optional<std::uint64_t>* cambios) {
    const ApiResult<RoomView> room = rooms_.state(code);
    if (!room) {
        return error(room.error());
    }
    if (cambios != nullptr) {
        *cambios = room->cambios;
    }
    Json clientes = Json::array();
    for (const MemberView& client : room->clientes) {
        clientes.push_back(memberJson(client));
    }
    Json reply{{"server_boot_id", bootId_},
               {"host", memberJson(room->host)},
               {"clientes", clientes},
               {"cambios", room->cambios},
               {"direct", true}};
    withRelay(reply, room->relay);
    return json(reply);
}

Response HttpApi::leave(const http::Request& request, std::string_view code, const std::string& source) {
    const std::vector<http::Header> query = http::parseQuery(request.query);
    const std::optional<std::string> adminToken = http::queryValue(query, "admin_token");
    const std::optional<std::string> pubkey = http::queryValue(query, "pubkey");
    ApiResult<void> outcome;
    if (adminToken && pubkey) {
        outcome = rooms_.expel(code, *adminToken, *pubkey);
    } else if (adminToken) {
        outcome = rooms_.close(code, *adminToken);
    } else if (pubkey) {
        outcome = rooms_.leave(code, *pubkey, Requester{source, requesterAddress(request.peerAddress)});
    } else {
        outcome = std::unexpected(ApiError{400, "Falta 'admin_token' o 'pubkey'"});
    }
    if (!outcome) {
        return error(outcome.error());
    }
    return json(Json{{"ok", true}});
}

}  // namespace quintarel::coordinator
