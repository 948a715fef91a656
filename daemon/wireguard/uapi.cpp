#include "daemon/wireguard/uapi.h"

#include "common/encoding.h"
#include "daemon/wireguard/parse_number.h"
#include "daemon/wireguard/wiped_string.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <optional>

namespace quintarel::wireguard {
namespace {

constexpr int kInvalid = -EINVAL;
constexpr int kProtocol = -EPROTO;

std::optional<Key> parseKey(std::string_view text) {
    if (text.size() != 64) {
        return std::nullopt;
    }
    auto bytes = fromHex(text);
    if (!bytes || bytes->size() != 32) {
        return std::nullopt;
    }
    Key key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    wipe(*bytes);
    return key;
}

// Applies the lines of one request; `peer` is the peer the lines since the last public_key apply to,
// null when they apply to nobody (our own key, a removed peer, update_only on an unknown one).
class SetRequest {
public:
    SetRequest(Engine& engine, Instant now, Actions& out) : engine_(engine), now_(now), out_(out) {}

    int apply(std::string_view key, std::string_view value) {
        if (key == "public_key") {
            return startPeer(value);
        }
        return inPeer_ ? peerLine(key, value) : deviceLine(key, value);
    }

private:
    int deviceLine(std::string_view key, std::string_view value) {
        if (key == "private_key") {
            auto parsed = parseKey(value);
            if (!parsed) {
                return kInvalid;
            }
            engine_.setPrivateKey(*parsed);
            wipe(*parsed);
        } else if (key == "listen_port") {
            auto port = parseNumber<std::uint16_t>(value);
            if (!port) {
                return kInvalid;
            }
            engine_.setListenPort(*port);
        } else if (key == "fwmark") {
            auto mark = parseNumber<std::uint32_t>(value);
            if (!mark) {
                return kInvalid;
            }
            engine_.setFwmark(*mark);
        } else if (key == "replace_peers") {
            if (value != "true") {
                return kInvalid;
            }
            engine_.removeAllPeers();
        } else {
            return kInvalid;
        }
        return 0;
    }

    int startPeer(std::string_view value) {
        auto key = parseKey(value);
        if (!key) {
            return kInvalid;
        }
        inPeer_ = true;
        if (engine_.hasPrivateKey() && *key == engine_.publicKey()) {
            peer_ = nullptr;
            return 0;
        }
        created_ = engine_.findPeer(*key) == nullptr;
        peer_ = &engine_.addPeer(*key);
        return 0;
    }

    int peerLine(std::string_view key, std::string_view value) {
        if (key == "update_only" || key == "remove" || key == "replace_allowed_ips") {
            if (value != "true") {
                return kInvalid;
            }
            if (peer_ && key == "remove") {
                engine_.removePeer(peer_->publicKey);
                peer_ = nullptr;
            } else if (peer_ && key == "update_only" && created_) {
                engine_.removePeer(peer_->publicKey);
                peer_ = nullptr;
            } else if (peer_ && key == "replace_allowed_ips") {
                engine_.clearAllowedIps(*peer_);
            }
        } else if (key == "preshared_key") {
            auto parsed = parseKey(value);
            if (!parsed) {
                return kInvalid;
            }
            if (peer_) {
                peer_->presharedKey = *parsed;
            }
            wipe(*parsed);
        } else if (key == "endpoint") {
            auto endpoint = parseEndpoint(value);
            if (!endpoint) {
                return kInvalid;
            }
            if (peer_) {
                peer_->endpoint = *endpoint;
            }
        } else if (key == "persistent_keepalive_interval") {
            auto seconds = parseNumber<std::uint16_t>(value);
            if (!seconds) {
                return kInvalid;
            }
            if (peer_) {
                engine_.setPersistentKeepalive(*peer_, *seconds, now_, out_);
            }
        } else if (key == "allowed_ip") {
            auto prefix = parsePrefix(value);
            if (!prefix) {
                return kInvalid;
            }
            if (peer_) {
                engine_.addAllowedIp(*peer_, *prefix);
            }
        } else if (key == "protocol_version") {
            if (value != "1") {
                return kInvalid;
            }
        } else {
            return kInvalid;
        }
        return 0;
    }

    Engine& engine_;
    Instant now_;
    Actions& out_;
    bool inPeer_ = false;
    bool created_ = false;
    Peer* peer_ = nullptr;
};

}  // namespace

int uapiSet(Engine& engine, std::string_view lines, Instant now, Actions& out) {
    SetRequest request(engine, now, out);
    while (!lines.empty()) {
        std::size_t end = lines.find('\n');
        std::string_view line = lines.substr(0, end);
        lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
        if (line.empty()) {
            break;
        }
        std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            return kProtocol;
        }
        if (int error = request.apply(line.substr(0, equals), line.substr(equals + 1)); error != 0) {
            return error;
        }
    }
    return 0;
}

std::string uapiGet(const Engine& engine) {
    // Keys are written straight into text that wipes itself, never through a formatted temporary.
    WipedString text;
    auto line = [&text](std::string_view key, const auto& value) { text.append(fmt::format("{}={}\n", key, value)); };
    auto keyLine = [&text](std::string_view key, const Key& secret) {
        WipedString hex = WipedString::adopt(toHex(secret));
        text.append(key);
        text.append("=");
        text.append(hex.view());
        text.append("\n");
    };
    if (engine.hasPrivateKey()) {
        keyLine("private_key", engine.privateKey());
    }
    if (engine.listenPort() != 0) {
        line("listen_port", engine.listenPort());
    }
    if (engine.fwmark() != 0) {
        line("fwmark", engine.fwmark());
    }
    for (const auto& [key, peer] : engine.peers()) {
        line("public_key", toHex(peer->publicKey));
        keyLine("preshared_key", peer->presharedKey);
        line("protocol_version", 1);
        if (peer->endpoint) {
            line("endpoint", formatEndpoint(*peer->endpoint));
        }
        auto sinceEpoch = peer->lastHandshake ? peer->lastHandshake->time_since_epoch()
                                              : std::chrono::system_clock::duration::zero();
        auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
        line("last_handshake_time_sec", seconds.count());
        line("last_handshake_time_nsec", std::chrono::nanoseconds(sinceEpoch - seconds).count());
        line("tx_bytes", peer->txBytes);
        line("rx_bytes", peer->rxBytes);
        line("persistent_keepalive_interval", peer->persistentKeepalive);
        for (const Prefix& prefix : engine.allowedIpsOf(*peer)) {
            line("allowed_ip", formatPrefix(prefix));
        }
    }
    return std::string(text.view());
}

}  // namespace quintarel::wireguard
