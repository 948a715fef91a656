#include "daemon/wireguard/engine.h"

#include "common/encoding.h"
#include "common/net/local_address.h"
#include "common/sodium.h"
#include "common/wireguard/messages.h"
#include "daemon/wireguard/probe.h"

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

// Where a host's own network stack talks to its link without meaning anyone (router solicitations,
// group reports, name queries): IPv6 multicast of interface or link scope, and IPv4's local network
// control block.
bool linkLocalMulticast(const IpAddress& address) {
    const auto& b = address.bytes;
    if (address.v6) {
        return b[0] == 0xff && ((b[1] & 0x0f) == 0x01 || (b[1] & 0x0f) == 0x02);
    }
    return b[0] == 224 && b[1] == 0 && b[2] == 0;
}

constexpr auto kReplayLogInterval = std::chrono::minutes(1);
constexpr auto kDropReportInterval = std::chrono::minutes(1);

bool due(std::optional<Instant>& deadline, Instant now) {
    if (deadline && *deadline <= now) {
        deadline.reset();
        return true;
    }
    return false;
}

}  // namespace

Engine::Engine(Options options) : options_(std::move(options)), probeBudget_(options_.probes) {
    ensureSodium();
    if (options_.fanOut) {
        fanOut_.emplace(*options_.fanOut);
    }
}

Engine::~Engine() = default;

void Engine::log(Actions& out, std::string message) {
    out.logLines.push_back(std::move(message));
}

void Engine::drop(Drop reason, Peer* peer, Instant now, Actions& out, std::uint64_t count) {
    drops_.add(reason, count);
    if (peer) {
        peer->drops.add(reason, count);
    }
    if (reason == Drop::BroadcastOverLimit) {
        return;
    }
    dropsSinceReport_.add(reason, count);
    if (lastDropReport_ && now - *lastDropReport_ < kDropReportInterval) {
        return;
    }
    if (lastDropReport_) {
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *lastDropReport_).count();
        log(out, fmt::format("Dropped in the last {} s: {}", seconds, dropsSinceReport_.summary()));
    } else {
        log(out, fmt::format("Dropped: {}", dropsSinceReport_.summary()));
    }
    dropsSinceReport_ = {};
    lastDropReport_ = now;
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

Peer* Engine::addPeer(const Key& publicKey) {
    if (Peer* found = findPeer(publicKey)) {
        return found;
    }
    if (peers_.size() >= options_.maxPeers) {
        return nullptr;
    }
    auto& slot = peers_[publicKey];
    slot = std::make_unique<Peer>(publicKey);
    return slot.get();
}

void Engine::removePeer(const Key& publicKey) {
    auto found = peers_.find(publicKey);
    if (found == peers_.end()) {
        return;
    }
    clearSessions(*found->second);
    allowedIps_.removePeer(found->second.get());
    setCandidates(*found->second, {}, Instant{});
    observed_.erase(publicKey);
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

void Engine::setCandidates(Peer& peer, std::vector<Endpoint> candidates, Instant now) {
    std::erase_if(candidates, [&](const Endpoint& c) { return c == relay_ || c == peer.endpoint; });
    for (const Endpoint& c : peer.candidates) {
        candidates_.erase(candidates_.find(c));
    }
    peer.candidates = std::move(candidates);
    candidates_.insert(peer.candidates.begin(), peer.candidates.end());
    if (peer.candidates.empty()) {
        peersWithCandidates_ -= peer.paths ? 1 : 0;
        peer.paths.reset();
        return;
    }
    if (!peer.paths) {
        TransactionKey key;
        randomFill(key);
        peer.paths.emplace(options_.paths, now, key);
        ++peersWithCandidates_;
    }
    peer.paths->setCandidates(peer.candidates, now);
    if (usable(peer.current, now)) {
        peer.paths->sessionReady(now);
    }
}

std::vector<PeerRoute> Engine::routes() const {
    std::vector<PeerRoute> routes;
    for (const auto& [key, peer] : peers_) {
        PeerRoute route{key, peer->endpoint, peer->paths.has_value(), {}};
        if (peer->paths) {
            route.figures = peer->paths->figures();
        }
        routes.push_back(std::move(route));
    }
    return routes;
}

NatMapping Engine::natMapping() const {
    if (observed_.size() < 2) {
        return NatMapping::Unknown;
    }
    const Endpoint& first = observed_.begin()->second;
    bool same = std::all_of(observed_.begin(), observed_.end(), [&](const auto& o) { return o.second == first; });
    return same ? NatMapping::Independent : NatMapping::Dependent;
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

bool Engine::pathAllowed(const Peer* peer, const Endpoint& source) const {
    if (!relay_ || source == *relay_) {
        return true;
    }
    if (peer) {
        return std::find(peer->candidates.begin(), peer->candidates.end(), source) != peer->candidates.end() ||
               (peer->paths && peer->paths->knows(source));
    }
    return candidates_.contains(source);
}

bool Engine::relayPathOf(const Peer& peer, const Endpoint& source) const {
    return relay_ ? source == *relay_ : source == peer.endpoint;
}

// Each parse repeats the type's size check, so none of them fails after the switch.
void Engine::fromNetwork(const Endpoint& source, ByteView datagram, Instant now, bool underLoad, Actions& out) {
    auto type = messageType(datagram);
    if (!type) {
        drop(Drop::NotWireGuard, nullptr, now, out);
        return;
    }
    // Before any work: no cookie reply goes to an address that carries no peer's datagrams. A ping
    // from a peer-reflexive address is known only once opened, and is answered with nothing else.
    if (!pathAllowed(nullptr, source) && !(*type == MessageType::Transport && peersWithCandidates_ > 0)) {
        drop(Drop::PathNotAllowed, nullptr, now, out);
        return;
    }
    switch (*type) {
    case MessageType::Initiation:
        if (auto message = parseInitiation(datagram);
            message && macsAccepted(source, datagram, message->sender, now, underLoad, out)) {
            if (fromRelay(source) ? limiter_.allowRelayed(now) : limiter_.allow(source.address, now)) {
                receiveInitiation(source, datagram, *message, now, out);
            } else {
                drop(Drop::RateLimited, nullptr, now, out);
            }
        }
        break;
    case MessageType::Response:
        if (auto message = parseResponse(datagram);
            message && macsAccepted(source, datagram, message->sender, now, underLoad, out)) {
            receiveResponse(source, datagram, *message, now, out);
        }
        break;
    case MessageType::CookieReply:
        if (auto message = parseCookieReply(datagram)) {
            receiveCookieReply(source, *message, now, out);
        }
        break;
    case MessageType::Transport:
        if (auto header = parseTransportHeader(datagram)) {
            receiveTransport(source, datagram, *header, now, out);
        }
        break;
    }
}

bool Engine::macsAccepted(const Endpoint& source, ByteView datagram, std::uint32_t sender, Instant now, bool underLoad,
                          Actions& out) {
    if (!hasPrivateKey_) {
        drop(Drop::NoPrivateKey, nullptr, now, out);
        return false;
    }
    if (!cookieChecker_.mac1Valid(datagram)) {
        drop(Drop::BadMac1, nullptr, now, out);
        return false;
    }
    // A cookie proves that its sender receives at the source address. Every member receives at the
    // relay's, so a cookie for it would be one value for the whole room, which any member could fetch
    // and use to tell itself from no one: the relay's handshakes are asked for none and are bounded by
    // the relay's own budgets per member and per room, by the relay's bucket here and, once their
    // sender is proved, by that peer's bucket (handshake_limiter.h).
    if (!underLoad || fromRelay(source)) {
        return true;
    }
    std::size_t size = 0;
    auto address = endpointBytes(source, size);
    ByteView sourceBytes(address.data(), size);
    if (cookieChecker_.mac2Valid(datagram, sourceBytes, now)) {
        return true;
    }
    auto reply = serialize(cookieChecker_.makeReply(datagram, sender, sourceBytes, now));
    out.datagrams.push_back({source, {reply.begin(), reply.end()}});
    drop(Drop::UnderLoad, nullptr, now, out);
    return false;
}

void Engine::receiveInitiation(const Endpoint& source, ByteView datagram, const Initiation& message, Instant now,
                               Actions& out) {
    auto received = consumeInitiation(identity_, message);
    if (!received) {
        drop(Drop::BadHandshake, nullptr, now, out);
        return;
    }
    Peer* peer = findPeer(received->remoteStatic);
    if (!peer) {
        drop(Drop::UnknownPeer, nullptr, now, out);
        return;
    }
    if (!pathAllowed(peer, source)) {
        drop(Drop::PathNotAllowed, peer, now, out);
        return;
    }
    if (received->timestamp <= peer->lastTimestamp) {
        if (!peer->lastReplayLogged || now - *peer->lastReplayLogged >= kReplayLogInterval) {
            peer->lastReplayLogged = now;
            log(out, fmt::format("Peer {}: initiation with an old timestamp dropped", peerName(*peer)));
        }
        drop(Drop::OldTimestamp, peer, now, out);
        return;
    }
    if (peer->lastInitiationReceived && now - *peer->lastInitiationReceived < kInitiationFloodInterval) {
        drop(Drop::InitiationFlood, peer, now, out);
        return;
    }
    // Charged only now that the timestamp opened with the static-static secret: the static key alone
    // is a claim anyone can seal, and charging it would let one member use up another's bucket.
    if (fromRelay(source) && !limiter_.allowPeer(peer->relayedInitiations, now)) {
        drop(Drop::RateLimited, peer, now, out);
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
        drop(Drop::BadHandshake, peer, now, out);
        return;
    }
    auto& [response, keys] = *answer;
    auto keypair = std::make_shared<Keypair>(std::move(keys), now, false, index, response.receiver);
    indices_[index].keypair = keypair.get();
    retire(peer->next);
    peer->next = std::move(keypair);

    auto bytes = serialize(response);
    peer->cookies.addMacs(bytes, now);
    // A response goes back the way its initiation came, so that the relay that forwarded one sees the
    // other.
    sendTo(*peer, source, {bytes.begin(), bytes.end()}, out);
    peer->lastHandshakeSent = now;
    authenticatedSent(*peer, now);
    sessionDerived(*peer, now);
}

void Engine::receiveResponse(const Endpoint& source, ByteView datagram, const Response& message, Instant now,
                             Actions& out) {
    auto entry = indices_.find(message.receiver);
    if (entry == indices_.end() || entry->second.keypair != nullptr) {
        drop(Drop::UnknownIndex, nullptr, now, out);
        return;
    }
    Peer& peer = *entry->second.peer;
    if (!pathAllowed(&peer, source)) {
        drop(Drop::PathNotAllowed, &peer, now, out);
        return;
    }
    auto keys = consumeResponse(identity_, peer.handshake, peer.presharedKey, message);
    if (!keys) {
        drop(Drop::BadHandshake, &peer, now, out);
        return;
    }
    if (peer.initiationSent) {
        peer.roundTrip = std::chrono::duration_cast<std::chrono::microseconds>(now - *peer.initiationSent);
        peer.initiationSent.reset();
    }
    auto keypair = std::make_shared<Keypair>(std::move(*keys), now, true, message.receiver, message.sender);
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
    handshakeComplete(peer, now);
    sessionDerived(peer, now);
    // The responder starts sending only once it has received with the new session.
    if (peer.queue.empty()) {
        peer.queue.emplace_back();
    }
    sendQueued(peer, now, out);
}

void Engine::receiveCookieReply(const Endpoint& source, const CookieReply& message, Instant now, Actions& out) {
    auto entry = indices_.find(message.receiver);
    if (entry == indices_.end()) {
        drop(Drop::UnknownIndex, nullptr, now, out);
        return;
    }
    if (!pathAllowed(entry->second.peer, source)) {
        drop(Drop::PathNotAllowed, entry->second.peer, now, out);
        return;
    }
    if (!entry->second.peer->cookies.consumeReply(message, now)) {
        drop(Drop::BadCookie, entry->second.peer, now, out);
    }
}

void Engine::receiveTransport(const Endpoint& source, ByteView datagram, const TransportHeader& header, Instant now,
                              Actions& out) {
    auto entry = indices_.find(header.receiver);
    if (entry == indices_.end() || entry->second.keypair == nullptr) {
        drop(Drop::UnknownIndex, nullptr, now, out);
        return;
    }
    Peer& peer = *entry->second.peer;
    bool allowed = pathAllowed(&peer, source);
    // A ping from elsewhere may name a peer-reflexive path, but never one at an address the tunnel
    // itself carries (a member's datagram sent through it to this port), where every datagram for the
    // peer would loop back into the tunnel, nor one no direct path can be at.
    bool reflexive = !allowed && peer.paths && directlyReachable(source.address) && !allowedIps_.lookup(source.address);
    if (!allowed && !reflexive) {
        drop(Drop::PathNotAllowed, &peer, now, out);
        return;
    }
    std::shared_ptr<Keypair> keypair;
    for (auto* slot : {&peer.current, &peer.previous, &peer.next}) {
        if (slot->get() == entry->second.keypair) {
            keypair = *slot;
        }
    }
    if (!keypair || now - keypair->created >= kRejectAfterTime) {
        drop(Drop::ExpiredSession, &peer, now, out);
        return;
    }
    auto plaintext = openTransport(*keypair, header.counter, datagram);
    if (!plaintext) {
        drop(Drop::BadTag, &peer, now, out);
        return;
    }
    // Checked before the replay window, so that a datagram refused for its source does not use up
    // the counter of the copy that comes the right way.
    if (!allowed && !isProbe(*plaintext)) {
        drop(Drop::PathNotAllowed, &peer, now, out);
        return;
    }
    if (!keypair->replay.accept(header.counter)) {
        drop(Drop::ReplayedCounter, &peer, now, out);
        return;
    }
    if (keypair == peer.next) {
        // The initiator answers our response at once (its queued packets or a keepalive), so this first
        // datagram times the path for the side that did not begin the handshake. A later one, after a
        // loss, would time the loss instead.
        const auto sinceResponse = now - keypair->created;
        if (sinceResponse < kRekeyTimeout) {
            peer.roundTrip = std::chrono::duration_cast<std::chrono::microseconds>(sinceResponse);
        }
        retire(peer.previous);
        peer.previous = std::move(peer.current);
        peer.current = std::move(peer.next);
        log(out, fmt::format("Peer {}: handshake completed", peerName(peer)));
        handshakeComplete(peer, now);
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
    if (peer.paths) {
        if (isProbe(*plaintext)) {
            receiveProbe(peer, source, *plaintext, now, out);
            return;
        }
        peer.paths->dataReceived(relayPathOf(peer, source), now);
    }
    if (plaintext->empty()) {
        return;
    }
    dataReceived(peer, now);
    auto addresses = readPacketAddresses(*plaintext);
    if (!addresses) {
        drop(Drop::NotIp, &peer, now, out);
        return;
    }
    if (allowedIps_.lookup(addresses->source) != &peer) {
        drop(Drop::SourceNotAllowed, &peer, now, out);
        return;
    }
    if (fanOut_ && reachesEveryPeer(addresses->destination, fanOut_->options().lanBroadcast) &&
        !broadcastAdmitted(peer, now, out)) {
        drop(Drop::BroadcastOverLimit, &peer, now, out);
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

void Engine::receiveProbe(Peer& peer, const Endpoint& source, ByteView plaintext, Instant now, Actions& out) {
    auto probe = decodeProbe(plaintext);
    if (!probe) {
        drop(Drop::NotIp, &peer, now, out);
        return;
    }
    bool relayed = relayPathOf(peer, source);
    std::uint64_t changes = peer.paths->figures().changes;
    switch (probe->kind) {
    case ProbeKind::Ping:
        if (peer.paths->pingReceived(source, relayed, now, probeBudget_)) {
            sendProbe(peer, {false, source, Probe{ProbeKind::Pong, probe->transaction, {source}}}, now, out);
        }
        break;
    case ProbeKind::Pong:
        // Only a pong that proved its path says where we were seen: any other is the peer's word alone.
        if (peer.paths->pongReceived(source, relayed, *probe, now) && !probe->addresses.empty()) {
            observed_[peer.publicKey] = probe->addresses.front();
        }
        break;
    case ProbeKind::CallMe:
        peer.paths->callMeReceived(now);
        break;
    }
    pathChanged(peer, changes, out);
}

void Engine::pathChanged(Peer& peer, std::uint64_t changes, Actions& out) {
    auto figures = peer.paths->figures();
    if (figures.changes == changes) {
        return;
    }
    if (figures.direct) {
        log(out, fmt::format("Peer {}: direct path to {}", peerName(peer), formatEndpoint(*figures.direct)));
    } else {
        log(out, fmt::format("Peer {}: through the relay", peerName(peer)));
    }
}

void Engine::authenticatedFrom(Peer& peer, const Endpoint& source, std::size_t size, Instant now) {
    if (!peer.paths) {
        peer.endpoint = source;
    }
    peer.dormant = false;
    peer.rxBytes += size;
    authenticatedReceived(peer, now);
}

// Sending -----------------------------------------------------------------------------------------

void Engine::fromTun(ByteView packet, Instant now, Actions& out) {
    auto addresses = readPacketAddresses(packet);
    if (!addresses) {
        drop(Drop::NotIp, nullptr, now, out);
        return;
    }
    if (fanOut_ && reachesEveryPeer(addresses->destination, fanOut_->options().lanBroadcast)) {
        sendToEveryPeer(packet.first(addresses->length), now, out);
        return;
    }
    Peer* peer = allowedIps_.lookup(addresses->destination);
    if (!peer) {
        // No peer is ever meant by the host's link-local chatter: counted, it would bury the packets
        // that were meant for one.
        if (!linkLocalMulticast(addresses->destination)) {
            drop(Drop::NoPeerForDestination, nullptr, now, out);
        }
        return;
    }
    peer->dormant = false;
    enqueue(*peer, {packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(addresses->length)}, false, now, out);
    sendQueued(*peer, now, out);
}

// Each peer gets its own copy in its own queue, as a unicast packet to it would, so a peer without a
// session starts a handshake and gets the packet once it completes. A copy starts a handshake only
// where none is under way, though, so that broadcasts never keep one going that gets no answer; and
// a dormant peer gets none, as it would only wait there for a handshake nobody answers: the broadcast
// may wake it instead, so that two members who never met still find each other.
void Engine::sendToEveryPeer(ByteView packet, Instant now, Actions& out) {
    std::optional<std::string> line;
    bool admitted = fanOut_->admit(now, line);
    if (line) {
        log(out, std::move(*line));
    }
    if (!admitted) {
        drop(Drop::BroadcastOverLimit, nullptr, now, out);
        return;
    }
    for (auto& [key, peer] : peers_) {
        if (peer->dormant) {
            wake(*peer, now, out);
            continue;
        }
        enqueue(*peer, {packet.begin(), packet.end()}, true, now, out);
        if (usable(peer->current, now) || !peer->timers.retransmitHandshake) {
            sendQueued(*peer, now, out);
        }
    }
}

void Engine::send(Peer& peer, std::vector<std::uint8_t> bytes, Actions& out) {
    sendTo(peer, *peer.endpoint, std::move(bytes), out);
}

void Engine::sendTo(Peer& peer, const Endpoint& destination, std::vector<std::uint8_t> bytes, Actions& out) {
    peer.txBytes += bytes.size();
    out.datagrams.push_back({destination, std::move(bytes)});
}

// In doubt both ways carry the same datagram; the receiver's replay window drops the second.
void Engine::sendTransport(Peer& peer, std::vector<std::uint8_t> bytes, Actions& out) {
    if (!peer.paths || !peer.paths->direct()) {
        send(peer, std::move(bytes), out);
        return;
    }
    if (peer.paths->alsoRelay()) {
        sendTo(peer, *peer.endpoint, bytes, out);
    }
    sendTo(peer, *peer.paths->direct(), std::move(bytes), out);
}

// Probes use the current session's counters but none of the timers: they are not the peer's traffic.
void Engine::sendProbe(Peer& peer, const ProbeToSend& probe, Instant now, Actions& out) {
    if (!usable(peer.current, now) || !peer.endpoint) {
        return;
    }
    Keypair& keypair = *peer.current;
    std::uint64_t counter = keypair.nextSendCounter++;
    sendTo(peer, probe.viaRelay ? *peer.endpoint : probe.destination,
           sealTransport(keypair, counter, encodeProbe(probe.probe), options_.mtu), out);
}

void Engine::runPaths(Peer& peer, Instant now, Actions& out) {
    std::vector<Endpoint> observed;
    for (const auto& [key, address] : observed_) {
        if (std::find(observed.begin(), observed.end(), address) == observed.end() &&
            observed.size() < kMaxProbeAddresses) {
            observed.push_back(address);
        }
    }
    std::uint64_t changes = peer.paths->figures().changes;
    for (const auto& probe : peer.paths->tick(now, probeBudget_, observed)) {
        sendProbe(peer, probe, now, out);
    }
    pathChanged(peer, changes, out);
}

void Engine::enqueue(Peer& peer, std::vector<std::uint8_t> packet, bool broadcast, Instant now, Actions& out) {
    if (broadcast && peer.queuedBroadcasts >= kBroadcastQueueLimit) {
        dropQueued(peer, std::find_if(peer.queue.begin(), peer.queue.end(), [](const auto& q) { return q.broadcast; }),
                   now, out);
    } else if (peer.queue.size() >= options_.queueLimit) {
        dropQueued(peer, peer.queue.begin(), now, out);
    }
    peer.queue.push_back({std::move(packet), broadcast});
    peer.queuedBroadcasts += broadcast ? 1 : 0;
}

void Engine::dropQueued(Peer& peer, std::deque<Peer::Queued>::iterator packet, Instant now, Actions& out) {
    if (!packet->bytes.empty()) {
        drop(Drop::QueueFull, &peer, now, out);
    }
    peer.queuedBroadcasts -= packet->broadcast ? 1 : 0;
    peer.queue.erase(packet);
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
        bool keepalive = packet.bytes.empty();
        sendTransport(peer, sealTransport(keypair, counter, packet.bytes, options_.mtu), out);
        if (!keepalive && peer.paths) {
            peer.paths->dataSent(now);
        }
        peer.queuedBroadcasts -= packet.broadcast ? 1 : 0;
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
    peer.initiationSent = now;
    authenticatedSent(peer, now);
    armRetransmit(peer, now);
}

void Engine::wake(Peer& peer, Instant now, Actions& out) {
    if (peer.timers.wake && now < *peer.timers.wake) {
        return;
    }
    peer.timers.wake = now + kDormantWakeInterval;
    initiateHandshake(peer, now, false, out);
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
    // A dormant peer's wake is a single initiation: unanswered, it sleeps until the next wake, silently,
    // since a member that is gone would otherwise fill the log.
    if (due(timers.retransmitHandshake, now) && !peer.dormant) {
        if (timers.handshakeAttempts >= kMaxHandshakeAttempts) {
            log(out, fmt::format("Peer {}: no handshake after {} attempts, giving up", peerName(peer),
                                 timers.handshakeAttempts + 1));
            // Only IP packets count; a keepalive waiting with them is the engine's own.
            auto packets = std::count_if(peer.queue.begin(), peer.queue.end(),
                                         [](const auto& packet) { return !packet.bytes.empty(); });
            if (packets > 0) {
                drop(Drop::NoHandshake, &peer, now, out, static_cast<std::uint64_t>(packets));
            }
            peer.queue.clear();
            peer.queuedBroadcasts = 0;
            // The statistics count authenticated datagrams only.
            peer.dormant = peer.rxBytes == 0;
            if (peer.dormant) {
                timers.wake = now + kDormantWakeInterval;
            }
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
        if (peer.dormant) {
            wake(peer, now, out);
            timers.persistentKeepalive = timers.wake;
        } else {
            sendKeepalive(peer, now, out);
        }
    }
    if (peer.paths) {
        runPaths(peer, now, out);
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
        if (peer->paths) {
            earliest(best, peer->paths->nextDeadline());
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

void Engine::handshakeComplete(Peer& peer, Instant now) {
    peer.timers.retransmitHandshake.reset();
    peer.timers.handshakeAttempts = 0;
    peer.timers.sentLastMinuteHandshake = false;
    peer.lastHandshake = wallNow();
    if (peer.paths) {
        peer.paths->sessionReady(now);
    }
}

void Engine::sessionDerived(Peer& peer, Instant now) {
    peer.timers.zeroKeys = now + 3 * kRejectAfterTime;
}

void Engine::armRetransmit(Peer& peer, Instant now) {
    peer.timers.retransmitHandshake = now + kRekeyTimeout + jitter();
}

}  // namespace quintarel::wireguard
