#include "gui/daemon/daemon_client.h"

#include "common/logger.h"
#include "common/text.h"
#include "common/token_path.h"
#include "common/up_cause.h"
#include "gui/daemon/tunnel_key.h"
#include "gui/protocol/jugador.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <cerrno>
#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>

namespace quintarel::gui {

namespace {

// Reads the whole file; the error reads like "open <path>: no such file or directory".
Result<std::string> readWholeFile(const std::filesystem::path& path) {
    std::ifstream input(path, std::ios::binary);
    if (!input) {
        std::string reason = std::strerror(errno);
        if (!reason.empty()) {
            reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
        }
        return fail("open " + path.string() + ": " + reason);
    }
    std::ostringstream content;
    content << input.rdbuf();
    if (input.bad()) {
        return fail("read " + path.string() + ": input/output error");
    }
    return content.str();
}

std::string encode(const nlohmann::ordered_json& body) {
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// "a.b.c.d:port": four decimal numbers up to 255 and a port from 1 to 65535, nothing else.
bool isNumericIPv4Endpoint(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    auto number = [](std::string_view part, unsigned max) {
        unsigned value = 0;
        if (part.empty() || part.size() > 5 || (part.size() > 1 && part.front() == '0')) {
            return false;
        }
        for (char c : part) {
            if (c < '0' || c > '9') {
                return false;
            }
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        return value <= max;
    };
    const std::string_view port = text.substr(colon + 1);
    if (!number(port, 65535) || port == "0") {
        return false;
    }
    std::string_view host = text.substr(0, colon);
    for (int part = 0; part < 4; ++part) {
        const auto dot = host.find('.');
        if ((part == 3) != (dot == std::string_view::npos) || !number(host.substr(0, dot), 255)) {
            return false;
        }
        host = part == 3 ? std::string_view() : host.substr(dot + 1);
    }
    return true;
}

}  // namespace

std::string upRequestBody(std::string_view privateKeyHex, std::string_view virtualIP,
                          const std::optional<RelayHello>& relay) {
    nlohmann::ordered_json body;
    body["private_key"] = std::string(privateKeyHex);
    body["virtual_ip"] = std::string(virtualIP);
    if (relay && isNumericIPv4Endpoint(relay->endpoint)) {
        body["relay"] = relay->endpoint;
        body["hello"] = relay->hello;
    }
    return encode(body);
}

std::string peerRequestBody(std::string_view endpoint, std::string_view publicKey, std::string_view virtualIP,
                            const std::vector<std::string>& candidates) {
    nlohmann::ordered_json body;
    body["endpoint"] = std::string(endpoint);
    body["public_key"] = std::string(publicKey);
    body["virtual_ip"] = std::string(virtualIP);
    if (!candidates.empty()) {
        body["candidates"] = candidates;
    }
    return encode(body);
}

std::string removePeerRequestBody(std::string_view publicKey) {
    nlohmann::ordered_json body;
    body["public_key"] = std::string(publicKey);
    return encode(body);
}

DaemonClient::DaemonClient(std::shared_ptr<HttpTransport> http, DaemonTokenSlot& token, DaemonClientOptions options)
    : http_(std::move(http)), token_(token), options_(std::move(options)) {}

std::filesystem::path DaemonClient::getTokenPath() const {
    return options_.tokenPath ? options_.tokenPath() : quintarel::getTokenPath();
}

Status DaemonClient::leerTokenDaemon() {
    auto content = readWholeFile(getTokenPath());
    if (!content) {
        logf("[WARN] No se pudo leer token: {}", content.error());
        return fail(content.error());
    }
    token_.store(trimmed(*content));
    logf("[DEBUG] Token leído: {}", "...");
    return {};
}

Result<HttpResponse> DaemonClient::daemonPost(std::string_view path, std::optional<std::string> body) {
    if (token_.load().empty()) {
        if (auto read = leerTokenDaemon(); !read) {
            return fail("no se pudo leer token: " + read.error());
        }
    }
    HttpRequest request;
    request.method = "POST";
    request.url = options_.apiBase + std::string(path);
    request.body = std::move(body);
    const std::string sent = token_.load();
    request.headers.set(kDaemonTokenHeader, sent);
    auto answer = http_->send(request);
    if (!answer || answer->status != 401) {
        return answer;
    }
    // A restarted daemon has written a new token: read the file once more and, when it holds another
    // token, send the command again with it. A refused command changed nothing on the daemon's side.
    if (!leerTokenDaemon() || token_.load() == sent) {
        return answer;
    }
    logf("[INFO] El daemon rechazó el token; reintentando {} con el token releído", path);
    request.headers.set(kDaemonTokenHeader, token_.load());
    return http_->send(request);
}

bool DaemonClient::checkDaemon(std::stop_token cancel) {
    HttpRequest request;
    request.method = "GET";
    request.url = options_.apiBase + "/ping";
    request.cancel = std::move(cancel);
    auto answer = http_->send(request);
    return answer && answer->status == 200;
}

UpStatus DaemonClient::activarDaemon(std::string_view virtualIP, std::string_view privateKeyHex,
                                     const std::optional<RelayHello>& relay) {
    auto answer = daemonPost("/up", upRequestBody(privateKeyHex, virtualIP, relay));
    if (!answer) {
        return std::unexpected(UpFailure{answer.error(), {}});
    }
    std::string cause = answer->headers.get(kUpCauseHeader).value_or("");
    if (answer->status != 200) {
        return std::unexpected(UpFailure{"daemon /up error: " + std::to_string(answer->status) + " " + answer->body,
                                         std::move(cause)});
    }
    if (!cause.empty()) {
        return std::unexpected(UpFailure{"daemon /up incomplete: " + cause, std::move(cause)});
    }
    return {};
}

bool DaemonClient::agregarPeerDaemon(std::string_view publicKey, std::string_view endpoint, std::string_view virtualIP,
                                     const std::vector<std::string>& candidates) {
    logf("[DEBUG] Agregando peer: pubkey={} endpoint={} vip={}", shortKey(publicKey), endpoint, virtualIP);
    if (!candidates.empty()) {
        logf("[DEBUG] Caminos directos de {}: {}", shortKey(publicKey), fmt::join(candidates, " "));
    }
    auto answer = daemonPost("/add_peer", peerRequestBody(endpoint, publicKey, virtualIP, candidates));
    if (!answer) {
        logf("[ERROR] Error agregando peer: {}", answer.error());
        return false;
    }
    if (answer->status != 200) {
        logf("[ERROR] El daemon rechazó el peer {} (status {}); se reintentará", shortKey(publicKey), answer->status);
        return false;
    }
    return true;
}

bool DaemonClient::takesDirectPaths() {
    const std::optional<RouteReport> report = routes();
    const bool direct = report && report->direct;
    logf("[DEBUG] El daemon {} conexiones directas", direct ? "admite" : "no admite");
    return direct;
}

std::optional<RouteReport> DaemonClient::routes() {
    auto answer = daemonPost("/routes", std::nullopt);
    if (!answer || answer->status != 200) {
        return std::nullopt;
    }
    return readRouteReport(answer->body);
}

bool DaemonClient::removePeer(std::string_view publicKey) {
    logf("[DEBUG] Quitando peer: pubkey={}", shortKey(publicKey));
    auto answer = daemonPost("/remove_peer", removePeerRequestBody(publicKey));
    if (!answer) {
        logf("[ERROR] Error quitando peer: {}", answer.error());
        return false;
    }
    if (answer->status != 200) {
        logf("[ERROR] El daemon no quitó el peer {} (status {}); se reintentará", shortKey(publicKey),
             answer->status);
        return false;
    }
    return true;
}

void DaemonClient::desactivarDaemon() {
    (void)daemonPost("/down", std::nullopt);
}

TunnelState DaemonClient::tunnelState() {
    auto answer = daemonPost("/debug", std::nullopt);
    if (!answer) {
        logf("[WARN] El daemon no responde: {}", answer.error());
        return TunnelState::unknown;
    }
    switch (answer->status) {
    case 200:
        return TunnelState::up;
    case 400:
        return TunnelState::none;
    default:
        logf("[WARN] El daemon no pudo decir el estado del túnel (status {})", answer->status);
        return TunnelState::unknown;
    }
}

std::optional<std::unordered_map<std::string, PeerActivity>> DaemonClient::peerActivity() {
    auto answer = daemonPost("/debug", std::nullopt);
    if (!answer || answer->status != 200) {
        return std::nullopt;
    }
    auto peers = readPeerActivity(answer->body);
    sodium_memzero(answer->body.data(), answer->body.size());
    return peers;
}

std::optional<std::string> DaemonClient::tunnelPublicKey() {
    auto answer = daemonPost("/debug", std::nullopt);
    if (!answer || answer->status != 200) {
        return std::nullopt;
    }
    auto key = ::quintarel::gui::tunnelPublicKey(answer->body);
    sodium_memzero(answer->body.data(), answer->body.size());
    return key;
}

}  // namespace quintarel::gui
