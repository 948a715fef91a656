#include "daemon/wireguard/engine.h"

#include "common/encoding.h"
#include "common/sodium.h"
#include "daemon/wireguard/messages.h"

#include <fmt/format.h>

#include <algorithm>

namespace quintarel::wireguard {
namespace {

// Peers are named in log lines by the start of their public key, as WireGuard tools show it.
std::string peerName(const Peer& peer) {
    return toBase64(peer.publicKey).substr(0, 8) + "...";
}

std::chrono::milliseconds jitter() {
    return std::chrono::milliseconds(randomBelow(static_cast<std::uint32_t>(kRekeyJitterMax.count())));
}

bool usable(const std::shared_ptr<Keypair>& keypair, Instant now) {
    return keypair && now - keypair->created < kRejectAfterTime && keypair->nextSendCounter < kRejectAfterMessages;
}

void earliest(std::optional<Instant>& best, const std::optional<Instant>& candidate) {
    if (candidate && (!best || *candidate < *best)) {
        best = candidate;
    }
}

constexpr auto kReplayLogInterval = std::chrono::minutes(1);

bool due(std::optional<Instant>& deadline, Instant now) {
    if (deadline && *deadline <= now) {
        deadline.reset();
        return true;
    }
    return false;
}

}  // namespace

Engine::Engine(Options options) : options_(std::move(options)) {
    ensureSodium();
    if (options_.fanOut) {
        fanOut_.emplace(*options_.fanOut);
    }
}

Engine::~Engine() = default;

void Engine::log(Actions& out, std::string message) {
    out.logLines.push_back(std::move(message));
}

std::chrono::system_clock::time_point Engine::wallNow() const {
    return options_.wallClock ? options_.wallClock() : std::chrono::system_clock::now();
}

// Configuration ------------------------------------------------------------------------------------

void Engine::setPrivateKey(const Key& privateKey) {
    if (hasPrivateKey_ && equalConstantTime(privateKey, identity_.privateKey)) {
        return;
    }
    hasPrivateKey_ = !isZero(privateKey);
    identity_.privateKey = privateKey;
    identity_.publicKey = hasPrivateKey_ ? publicKeyOf(privateKey) : Key{};
    cookieChecker_.setPublicKey(identity_.publicKey);
    if (hasPrivateKey_) {
        removePeer(identity_.publicKey);
    }
    // Sessions and handshakes under the old identity are worthless now.
    for (auto& [key, peer] : peers_) {
        clearSessions(*peer);
    }
}

Peer* Engine::findPeer(const Key& publicKey) {
    auto found = peers_.find(publicKey);
    return found == peers_.end() ? nullptr : found->second.get();
}

Peer& Engine::addPeer(const Key& publicKey) {
    auto& slot = peers_[publicKey];
    if (!slot) {
        slot = std::make_unique<Peer>(publicKey);
    }
    return *slot;
}

void Engine::removePeer(const Key& publicKey) {
    auto found = peers_.find(publicKey);
    if (found == peers_.end()) {
        return;
    }
    clearSessions(*found->second);
    allowedIps_.removePeer(found->second.get());
    peers_.erase(found);
}

void Engine::removeAllPeers() {
    while (!peers_.empty()) {
        removePeer(peers_.begin()->first);
    }
}

void Engine::setPersistentKeepalive(Peer& peer, std::uint16_t seconds, Instant now, Actions& out) {
    bool turnedOn = peer.persistentKeepalive == 0 && seconds != 0;
    peer.persistentKeepalive = seconds;
    if (seconds == 0) {
        peer.timers.persistentKeepalive.reset();
    } else if (running_ && turnedOn) {
        sendKeepalive(peer, now, out);
    }
}

void Engine::addAllowedIp(Peer& peer, const Prefix& prefix) {
    allowedIps_.insert(prefix, &peer);
}

void Engine::clearAllowedIps(Peer& peer) {
    allowedIps_.removePeer(&peer);
}

std::vector<Prefix> Engine::allowedIpsOf(const Peer& peer) const {
    return allowedIps_.prefixesOf(&peer);
}

void Engine::start(Instant now, Actions& out) {
    running_ = true;
    for (auto& [key, peer] : peers_) {
        if (peer->persistentKeepalive > 0) {
            sendKeepalive(*peer, now, out);
        }
    }
}

// Indices and sessions -----------------------------------------------------------------------------

std::uint32_t Engine::newIndex(Peer& peer) {
    for (;;) {
        std::uint32_t index = 0;
        randomFill(std::span(reinterpret_cast<std::uint8_t*>(&index), sizeof index));
        if (index != 0 && indices_.try_emplace(index, IndexEntry{&peer, nullptr}).second) {
            return index;
        }
    }
}

void Engine::dropIndex(std::uint32_t index) {
    indices_.erase(index);
}

void Engine::retire(std::shared_ptr<Keypair>& slot) {
    if (slot) {
        dropIndex(slot->localIndex);
        slot.reset();
    }
}

void Engine::clearSessions(Peer& peer) {
    retire(peer.previous);
    retire(peer.current);
    retire(peer.next);
    if (peer.handshake.localIndex != 0) {
        dropIndex(peer.handshake.localIndex);
    }
    peer.handshake.clear();
}

// Receiving ---------------------------------------------------------------------------------------

void Engine::fromNetwork(const Endpoint& source, ByteView datagram, Instant now, bool underLoad, Actions& out) {
    auto type = messageType(datagram);
    if (!type) {
        return;
    }
    switch (*type) {
        case MessageType::Initiation:
            if (macsAccepted(source, datagram, now, underLoad, out) && limiter_.allow(source.address, now)) {
                receiveInitiation(source, datagram, now, out);
            }
            break;
        case MessageType::Response:
            if (macsAccepted(source, datagram, now, underLoad, out)) {
                receiveResponse(source, datagram, now, out);
            }
            break;
        case MessageType::CookieReply:
            receiveCookieReply(datagram, now);
            break;
        case MessageType::Transport:
            receiveTransport(source, datagram, now, out);
            break;
    }
}

bool Engine::macsAccepted(const Endpoint& source, ByteView datagram, Instant now, bool underLoad, Actions& out) {
    if (!hasPrivateKey_ || !cookieChecker_.mac1Valid(datagram)) {
        return false;
    }
    if (!underLoad) {
        return true;
    }
    std::size_t size = 0;
    auto address = endpointBytes(source, size);
    ByteView sourceBytes(address.data(), size);
    if (cookieChecker_.mac2Valid(datagram, sourceBytes, now)) {
        return true;
    }
    // Both handshake messages carry their sender index right after the type.
    std::uint32_t sender = std::uint32_t{datagram[4]} | std::uint32_t{datagram[5]} << 8 |
                           std::uint32_t{datagram[6]} << 16 | std::uint32_t{datagram[7]} << 24;
    auto reply = serialize(cookieChecker_.makeReply(datagram, sender, sourceBytes, now));
    out.datagrams.push_back({source, {reply.begin(), reply.end()}});
    return false;
}

void Engine::receiveInitiation(const Endpoint& source, ByteView datagram, Instant now, Actions& out) {
    auto message = parseInitiation(datagram);
    auto received = consumeInitiation(identity_, *message);
    if (!received) {
        return;
    }
    Peer* peer = findPeer(received->remoteStatic);
    if (!peer) {
        return;
    }
    if (received->timestamp <= peer->lastTimestamp) {
        if (!peer->lastReplayLogged || now - *peer->lastReplayLogged >= kReplayLogInterval) {
            peer->lastReplayLogged = now;
            log(out, fmt::format("Peer {}: initiation with an old timestamp dropped", peerName(*peer)));
        }
        return;
    }
    if (peer->lastInitiationReceived && now - *peer->lastInitiationReceived < kInitiationFloodInterval) {
        return;
    }
    peer->lastTimestamp = received->timestamp;
    peer->lastInitiationReceived = now;
    // Answered beside our own initiation, which stays open: when both sides initiate at once, each
    // side's response still completes the other's handshake instead of both waiting for a retry.
    Handshake answering;
    acceptInitiation(answering, std::move(*received));
    authenticatedFrom(*peer, source, datagram.size(), now);

    std::uint32_t index = newIndex(*peer);
    auto answer = createResponse(answering, peer->publicKey, peer->presharedKey, index);
    if (!answer) {
        dropIndex(index);
        return;
    }
    auto& [response, keys] = *answer;
    auto keypair = std::make_shared<Keypair>(std::move(keys), now, false, index, response.receiver);
    indices_[index].keypair = keypair.get();
    retire(peer->next);
    peer->next = std::move(keypair);

    auto bytes = serialize(response);
    peer->cookies.addMacs(bytes, now);
    send(*peer, {bytes.begin(), bytes.end()}, out);
    peer->lastHandshakeSent = now;
    authenticatedSent(*peer, now);
    sessionDerived(*peer, now);
}

void Engine::receiveResponse(const Endpoint& source, ByteView datagram, Instant now, Actions& out) {
    auto message = parseResponse(datagram);
    auto entry = indices_.find(message->receiver);
    if (entry == indices_.end() || entry->second.keypair != nullptr) {
        return;
    }
    Peer& peer = *entry->second.peer;
    auto keys = consumeResponse(identity_, peer.handshake, peer.presharedKey, *message);
    if (!keys) {
        return;
    }
    auto keypair = std::make_shared<Keypair>(std::move(*keys), now, true, message->receiver, message->sender);
    entry->second.keypair = keypair.get();
    // A session we answered but that was never used is kept as previous so that late packets on it
    // still open; otherwise the current one is.
    if (peer.next) {
        retire(peer.previous);
        retire(peer.current);
        peer.previous = std::move(peer.next);
    } else {
        retire(peer.previous);
        peer.previous = std::move(peer.current);
    }
    peer.current = std::move(keypair);
    log(out, fmt::format("Peer {}: handshake completed", peerName(peer)));

    authenticatedFrom(peer, source, datagram.size(), now);
    handshakeComplete(peer);
    sessionDerived(peer, now);
    // The responder starts sending only once it has received with the new session.
    if (peer.queue.empty()) {
        peer.queue.emplace_back();
    }
    sendQueued(peer, now, out);
}

void Engine::receiveCookieReply(ByteView datagram, Instant now) {
    auto message = parseCookieReply(datagram);
    auto entry = indices_.find(message->receiver);
    if (entry != indices_.end()) {
        entry->second.peer->cookies.consumeReply(*message, now);
    }
}

void Engine::receiveTransport(const Endpoint& source, ByteView datagram, Instant now, Actions& out) {
    auto header = parseTransportHeader(datagram);
    auto entry = indices_.find(header->receiver);
    if (entry == indices_.end() || entry->second.keypair == nullptr) {
        return;
    }
    Peer& peer = *entry->second.peer;
    std::shared_ptr<Keypair> keypair;
    for (auto* slot : {&peer.current, &peer.previous, &peer.next}) {
        if (slot->get() == entry->second.keypair) {
            keypair = *slot;
        }
    }
    if (!keypair || now - keypair->created >= kRejectAfterTime) {
        return;
    }
    auto plaintext = openTransport(*keypair, header->counter, datagram);
    if (!plaintext || !keypair->replay.accept(header->counter)) {
        return;
    }
    if (keypair == peer.next) {
        retire(peer.previous);
        peer.previous = std::move(peer.current);
        peer.current = std::move(peer.next);
        log(out, fmt::format("Peer {}: handshake completed", peerName(peer)));
        handshakeComplete(peer);
    }
    authenticatedFrom(peer, source, datagram.size(), now);
    if (!peer.queue.empty()) {
        sendQueued(peer, now, out);
    }
    // The initiator renews a session shortly before it would be refused.
    if (peer.current && peer.current->initiator && !peer.timers.sentLastMinuteHandshake &&
        now - peer.current->created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
        peer.timers.sentLastMinuteHandshake = true;
        initiateHandshake(peer, now, false, out);
    }
    if (plaintext->empty()) {
        return;
    }
    dataReceived(peer, now);
    auto addresses = readPacketAddresses(*plaintext);
    if (!addresses || allowedIps_.lookup(addresses->source) != &peer) {
        return;
    }
    if (fanOut_ && reachesEveryPeer(addresses->destination, fanOut_->options().lanBroadcast) &&
        !broadcastAdmitted(peer, now, out)) {
        return;
    }
    plaintext->resize(addresses->length);
    out.packets.push_back(std::move(*plaintext));
}

// An engine that ignores its own limit on broadcast would otherwise reach every program here that
// listens for one, at whatever rate it likes.
bool Engine::broadcastAdmitted(Peer& peer, Instant now, Actions& out) {
    std::optional<std::string> line;
    bool admitted = fanOut_->admitFrom(peer.broadcastsReceived, now, line);
    if (line) {
        log(out, fmt::format("Peer {}: {}", peerName(peer), *line));
    }
    return admitted;
}

void Engine::authenticatedFrom(Peer& peer, const Endpoint& source, std::size_t size, Instant now) {
    peer.endpoint = source;
    peer.rxBytes += size;
    authenticatedReceived(peer, now);
}

// Sending -----------------------------------------------------------------------------------------

void Engine::fromTun(ByteView packet, Instant now, Actions& out) {
    auto addresses = readPacketAddresses(packet);
    if (!addresses) {
        return;
    }
    if (fanOut_ && reachesEveryPeer(addresses->destination, fanOut_->options().lanBroadcast)) {
        sendToEveryPeer(packet.first(addresses->length), now, out);
        return;
    }
    Peer* peer = allowedIps_.lookup(addresses->destination);
    if (!peer) {
        return;
    }
    enqueue(*peer, {packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(addresses->length)});
    sendQueued(*peer, now, out);
}

// Each peer gets its own copy in its own queue, as a unicast packet to it would, so a peer without a
// session starts a handshake and gets the packet once it completes.
void Engine::sendToEveryPeer(ByteView packet, Instant now, Actions& out) {
    std::optional<std::string> line;
    bool admitted = fanOut_->admit(now, line);
    if (line) {
        log(out, std::move(*line));
    }
    if (!admitted) {
        return;
    }
    for (auto& [key, peer] : peers_) {
        enqueue(*peer, {packet.begin(), packet.end()});
        sendQueued(*peer, now, out);
    }
}

void Engine::send(Peer& peer, std::vector<std::uint8_t> bytes, Actions& out) {
    peer.txBytes += bytes.size();
    out.datagrams.push_back({*peer.endpoint, std::move(bytes)});
}

void Engine::enqueue(Peer& peer, std::vector<std::uint8_t> packet) {
    if (peer.queue.size() >= options_.queueLimit) {
        peer.queue.pop_front();
    }
    peer.queue.push_back(std::move(packet));
}

void Engine::sendQueued(Peer& peer, Instant now, Actions& out) {
    if (peer.queue.empty() || !peer.endpoint) {
        return;
    }
    if (!usable(peer.current, now)) {
        initiateHandshake(peer, now, false, out);
        return;
    }
    Keypair& keypair = *peer.current;
    while (!peer.queue.empty() && keypair.nextSendCounter < kRejectAfterMessages) {
        std::uint64_t counter = keypair.nextSendCounter++;
        const auto& packet = peer.queue.front();
        bool keepalive = packet.empty();
        send(peer, sealTransport(keypair, counter, packet, options_.mtu), out);
        peer.queue.pop_front();
        if (!keepalive) {
            dataSent(peer, now);
        }
        authenticatedSent(peer, now);
    }
    if (keypair.nextSendCounter >= kRekeyAfterMessages ||
        (keypair.initiator && now - keypair.created >= kRekeyAfterTime)) {
        initiateHandshake(peer, now, false, out);
    }
}

void Engine::sendKeepalive(Peer& peer, Instant now, Actions& out) {
    if (peer.queue.empty()) {
        peer.queue.emplace_back();
    }
    sendQueued(peer, now, out);
}

void Engine::initiateHandshake(Peer& peer, Instant now, bool retry, Actions& out) {
    if (!hasPrivateKey_ || !peer.endpoint) {
        return;
    }
    if (!retry) {
        if (peer.lastHandshakeSent && now - *peer.lastHandshakeSent < kRekeyTimeout) {
            return;
        }
        peer.timers.handshakeAttempts = 0;
    }
    if (peer.handshake.localIndex != 0) {
        dropIndex(peer.handshake.localIndex);
    }
    std::uint32_t index = newIndex(peer);
    auto initiation = createInitiation(identity_, peer.publicKey, peer.handshake, index, tai64n(wallNow()));
    if (!initiation) {
        // A peer key of small order: nothing goes out, and the retries give up as for a silent peer.
        dropIndex(index);
        peer.lastHandshakeSent = now;
        armRetransmit(peer, now);
        return;
    }
    auto bytes = serialize(*initiation);
    peer.cookies.addMacs(bytes, now);
    send(peer, {bytes.begin(), bytes.end()}, out);
    peer.lastHandshakeSent = now;
    authenticatedSent(peer, now);
    armRetransmit(peer, now);
}

// Timers ------------------------------------------------------------------------------------------

void Engine::tick(Instant now, Actions& out) {
    for (auto& [key, peer] : peers_) {
        runTimers(*peer, now, out);
    }
    if (fanOut_) {
        for (auto& line : fanOut_->report(now)) {
            log(out, std::move(line));
        }
    }
}

void Engine::runTimers(Peer& peer, Instant now, Actions& out) {
    PeerTimers& timers = peer.timers;
    if (due(timers.retransmitHandshake, now)) {
        if (timers.handshakeAttempts >= kMaxHandshakeAttempts) {
            log(out, fmt::format("Peer {}: no handshake after {} attempts, giving up", peerName(peer),
                            timers.handshakeAttempts + 1));
            peer.queue.clear();
            if (!timers.zeroKeys) {
                timers.zeroKeys = now + 3 * kRejectAfterTime;
            }
        } else {
            ++timers.handshakeAttempts;
            initiateHandshake(peer, now, true, out);
        }
    }
    if (due(timers.sendKeepalive, now)) {
        sendKeepalive(peer, now, out);
        if (timers.needAnotherKeepalive) {
            timers.needAnotherKeepalive = false;
            timers.sendKeepalive = now + kKeepaliveTimeout;
        }
    }
    if (due(timers.newHandshake, now)) {
        // Data went out and nothing came back: the session may be dead on the other side.
        initiateHandshake(peer, now, false, out);
    }
    if (due(timers.zeroKeys, now)) {
        clearSessions(peer);
    }
    if (due(timers.persistentKeepalive, now) && peer.persistentKeepalive > 0) {
        sendKeepalive(peer, now, out);
    }
}

std::optional<Instant> Engine::nextDeadline() const {
    std::optional<Instant> best;
    for (const auto& [key, peer] : peers_) {
        const PeerTimers& timers = peer->timers;
        for (const auto* deadline : {&timers.retransmitHandshake, &timers.sendKeepalive, &timers.newHandshake,
                                     &timers.zeroKeys, &timers.persistentKeepalive}) {
            earliest(best, *deadline);
        }
    }
    if (fanOut_) {
        earliest(best, fanOut_->nextReport());
    }
    return best;
}

void Engine::dataSent(Peer& peer, Instant now) {
    if (!peer.timers.newHandshake) {
        peer.timers.newHandshake = now + kKeepaliveTimeout + kRekeyTimeout + jitter();
    }
}

void Engine::dataReceived(Peer& peer, Instant now) {
    if (!peer.timers.sendKeepalive) {
        peer.timers.sendKeepalive = now + kKeepaliveTimeout;
    } else {
        peer.timers.needAnotherKeepalive = true;
    }
}

void Engine::authenticatedSent(Peer& peer, Instant now) {
    peer.timers.sendKeepalive.reset();
    if (peer.persistentKeepalive > 0) {
        peer.timers.persistentKeepalive = now + std::chrono::seconds(peer.persistentKeepalive);
    }
}

void Engine::authenticatedReceived(Peer& peer, Instant now) {
    peer.timers.newHandshake.reset();
    if (peer.persistentKeepalive > 0) {
        peer.timers.persistentKeepalive = now + std::chrono::seconds(peer.persistentKeepalive);
    }
}

void Engine::handshakeComplete(Peer& peer) {
    peer.timers.retransmitHandshake.reset();
    peer.timers.handshakeAttempts = 0;
    peer.timers.sentLastMinuteHandshake = false;
    peer.lastHandshake = wallNow();
}

void Engine::sessionDerived(Peer& peer, Instant now) {
    peer.timers.zeroKeys = now + 3 * kRejectAfterTime;
}

void Engine::armRetransmit(Peer& peer, Instant now) {
    peer.timers.retransmitHandshake = now + kRekeyTimeout + jitter();
}

}  // namespace quintarel::wireguard
