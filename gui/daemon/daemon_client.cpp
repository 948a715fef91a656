#include "gui/daemon/daemon_client.h"

#include "common/logger.h"
#include "common/text.h"
#include "common/token_path.h"
#include "gui/protocol/jugador.h"

#include <nlohmann/json.hpp>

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

}  // namespace

std::string upRequestBody(std::string_view privateKeyHex, std::string_view virtualIP) {
    nlohmann::ordered_json body;
    body["private_key"] = std::string(privateKeyHex);
    body["virtual_ip"] = std::string(virtualIP);
    return encode(body);
}

std::string peerRequestBody(std::string_view endpoint, std::string_view publicKey, std::string_view virtualIP) {
    nlohmann::ordered_json body;
    body["endpoint"] = std::string(endpoint);
    body["public_key"] = std::string(publicKey);
    body["virtual_ip"] = std::string(virtualIP);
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

bool DaemonClient::checkDaemon() {
    HttpRequest request;
    request.method = "GET";
    request.url = options_.apiBase + "/ping";
    auto answer = http_->send(request);
    return answer && answer->status == 200;
}

Status DaemonClient::activarDaemon(std::string_view virtualIP, std::string_view privateKeyHex) {
    auto answer = daemonPost("/up", upRequestBody(privateKeyHex, virtualIP));
    if (!answer) {
        return fail(answer.error());
    }
    if (answer->status == 200) {
        return {};
    }
    return fail("daemon /up error: " + std::to_string(answer->status) + " " + answer->body);
}

bool DaemonClient::agregarPeerDaemon(std::string_view publicKey, std::string_view endpoint, std::string_view virtualIP) {
    logf("[DEBUG] Agregando peer: pubkey={} endpoint={} vip={}", shortKey(publicKey), endpoint, virtualIP);
    auto answer = daemonPost("/add_peer", peerRequestBody(endpoint, publicKey, virtualIP));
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

void DaemonClient::desactivarDaemon() {
    (void)daemonPost("/down", std::nullopt);
}

}  // namespace quintarel::gui
