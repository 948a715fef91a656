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

// What an error text may show of a refused line: never a key of the device's or a preshared key, even
// one that was refused as malformed.
std::string shownLine(std::string_view key, std::string_view line) {
    return key == "private_key" || key == "preshared_key" ? std::string(key) : std::string(line);
}

// Applies the lines of one request; `peer_` is the peer the lines since the last public_key apply to,
// null when they apply to nobody (our own key, a removed peer, update_only on an unknown one). A key
// that is no peer yet becomes one at its first line that is neither update_only nor remove, at a
// refused line or at the end of the request, so that removing a key that is no peer makes nothing,
// even on a device that holds all the peers it may.
class SetRequest {
public:
    SetRequest(Engine& engine, Instant now, Actions& out, const UapiHooks& hooks)
        : engine_(engine), now_(now), out_(out), hooks_(hooks) {}

    // Line `number`, as it came and split at its first '='.
    UapiStatus apply(std::size_t number, std::string_view line, std::string_view key, std::string_view value) {
        bool flag = inPeer_ && (key == "update_only" || key == "remove");
        if (!flag && (inPeer_ || key == "public_key")) {
            if (auto made = makeNewPeer(); !made) {
                return made;
            }
        }
        int error = 0;
        if (key == "public_key") {
            error = startPeer(number, line, value);
        } else if (!inPeer_) {
            error = deviceLine(key, value);
        } else if (flag) {
            error = flagLine(key, value);
        } else {
            error = peerLine(key, value);
        }
        if (error != 0) {
            return std::unexpected(UapiRefusal{error, number, shownLine(key, line), {}});
        }
        return {};
    }

    // After the last line applied, or the one refused.
    UapiStatus finish() { return makeNewPeer(); }

private:
    // A key that is no peer yet, with the public_key line that named it.
    struct NewPeer {
        Key key{};
        std::size_t lineNumber = 0;
        std::string line;
    };

    UapiStatus makeNewPeer() {
        if (!newPeer_) {
            return {};
        }
        NewPeer named = std::move(*newPeer_);
        newPeer_.reset();
        peer_ = engine_.addPeer(named.key);
        if (!peer_) {
            return std::unexpected(UapiRefusal{-ENOSPC, named.lineNumber, std::move(named.line),
                                               fmt::format("too many peers, {} at most", engine_.maxPeers())});
        }
        return {};
    }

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
            if (hooks_.listenPort) {
                return hooks_.listenPort(*port);
            }
            engine_.setListenPort(*port);
        } else if (key == "fwmark") {
            auto mark = parseNumber<std::uint32_t>(value);
            if (!mark) {
                return kInvalid;
            }
            if (hooks_.fwmark) {
                return hooks_.fwmark(*mark);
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

    int startPeer(std::size_t number, std::string_view line, std::string_view value) {
        auto key = parseKey(value);
        if (!key) {
            return kInvalid;
        }
        inPeer_ = true;
        peer_ = nullptr;
        if (engine_.hasPrivateKey() && *key == engine_.publicKey()) {
            return 0;
        }
        peer_ = engine_.findPeer(*key);
        if (!peer_) {
            newPeer_ = NewPeer{*key, number, std::string(line)};
        }
        return 0;
    }

    // update_only and remove: neither makes a peer of a key that is none.
    int flagLine(std::string_view key, std::string_view value) {
        if (value != "true") {
            return kInvalid;
        }
        if (newPeer_) {
            newPeer_.reset();
        } else if (peer_ && key == "remove") {
            engine_.removePeer(peer_->publicKey);
            peer_ = nullptr;
        }
        return 0;
    }

    int peerLine(std::string_view key, std::string_view value) {
        if (key == "replace_allowed_ips") {
            if (value != "true") {
                return kInvalid;
            }
            if (peer_) {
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
    const UapiHooks& hooks_;
    bool inPeer_ = false;
    Peer* peer_ = nullptr;
    std::optional<NewPeer> newPeer_;
};

}  // namespace

std::string describe(const UapiRefusal& refusal) {
    if (refusal.line.empty()) {
        return fmt::format("line {}: no '='", refusal.lineNumber);
    }
    if (!refusal.reason.empty()) {
        return fmt::format("line {}: {}: {}", refusal.lineNumber, refusal.line, refusal.reason);
    }
    return fmt::format("line {}: {}", refusal.lineNumber, refusal.line);
}

UapiStatus uapiSet(Engine& engine, std::string_view lines, Instant now, Actions& out, const UapiHooks& hooks) {
    SetRequest request(engine, now, out, hooks);
    for (std::size_t number = 1; !lines.empty(); ++number) {
        std::size_t end = lines.find('\n');
        std::string_view line = lines.substr(0, end);
        lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
        if (line.empty()) {
            break;
        }
        std::size_t equals = line.find('=');
        UapiStatus applied = equals == std::string_view::npos
                                 ? std::unexpected(UapiRefusal{kProtocol, number, {}, {}})
                                 : request.apply(number, line, line.substr(0, equals), line.substr(equals + 1));
        if (!applied) {
            // What came before the refused line stays applied, a peer its public_key line named included.
            if (auto finished = request.finish(); !finished) {
                return finished;
            }
            return applied;
        }
    }
    return request.finish();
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
    auto dropLines = [&line](const DropCounts& drops) {
        drops.forEachCounted(
            [&line](Drop reason, std::uint64_t count) { line(fmt::format("dropped_{}", dropName(reason)), count); });
    };
    dropLines(engine.drops());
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
        if (peer->roundTrip) {
            line("round_trip_usec", peer->roundTrip->count());
        }
        line("persistent_keepalive_interval", peer->persistentKeepalive);
        for (const Prefix& prefix : engine.allowedIpsOf(*peer)) {
            line("allowed_ip", formatPrefix(prefix));
        }
        dropLines(peer->drops);
    }
    return std::string(text.view());
}

}  // namespace quintarel::wireguard
