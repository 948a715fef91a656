#include "daemon/wireguard/path_selector.h"

#include <sodium.h>

#include <algorithm>

namespace quintarel::wireguard {
namespace {

void earliest(std::optional<Instant>& best, const std::optional<Instant>& candidate) {
    if (candidate && (!best || *candidate < *best)) {
        best = candidate;
    }
}

std::chrono::microseconds smoothed(const std::optional<std::chrono::microseconds>& old,
                                   std::chrono::microseconds sample) {
    return old ? (*old * 7 + sample) / 8 : sample;
}

}  // namespace

PathSelector::PathSelector(PathOptions options, Instant now, const TransactionKey& key)
    : options_(std::move(options)), budget_(options_.perPeer), since_(now), key_(key) {}

std::uint64_t PathSelector::newTransaction() {
    static_assert(sizeof(TransactionKey) == crypto_shorthash_KEYBYTES && crypto_shorthash_BYTES == 8);
    std::array<std::uint8_t, 8> counter{};
    std::array<std::uint8_t, 8> hash{};
    std::uint64_t n = probesMade_++;
    for (std::size_t i = 0; i < counter.size(); ++i) {
        counter[i] = static_cast<std::uint8_t>(n >> (8 * i));
    }
    crypto_shorthash(hash.data(), counter.data(), counter.size(), key_.data());
    std::uint64_t transaction = 0;
    for (std::uint8_t byte : hash) {
        transaction = transaction << 8 | byte;
    }
    return transaction;
}

PathSelector::Candidate* PathSelector::find(const Endpoint& to) {
    auto found = std::find_if(candidates_.begin(), candidates_.end(), [&](const auto& c) { return c.to == to; });
    return found == candidates_.end() ? nullptr : &*found;
}

const PathSelector::Candidate* PathSelector::find(const Endpoint& to) const {
    return const_cast<PathSelector*>(this)->find(to);
}

PathSelector::Candidate* PathSelector::activeCandidate() {
    return active_ ? find(*active_) : nullptr;
}

bool PathSelector::knows(const Endpoint& source) const {
    return find(source) != nullptr;
}

void PathSelector::setCandidates(const std::vector<Endpoint>& candidates, Instant now) {
    std::vector<Candidate> kept;
    for (const Endpoint& to : candidates) {
        if (kept.size() >= options_.maxCandidates) {
            break;
        }
        if (std::any_of(kept.begin(), kept.end(), [&](const auto& c) { return c.to == to; })) {
            continue;
        }
        if (Candidate* known = find(to)) {
            kept.push_back(*known);
            kept.back().reflexive = false;
            continue;
        }
        Candidate fresh;
        fresh.to = to;
        if (sessionSeen_) {
            startBurst(fresh, now);
            callMeAt_ = now;
        }
        kept.push_back(fresh);
    }
    for (const Candidate& c : candidates_) {
        if (c.reflexive && std::none_of(kept.begin(), kept.end(), [&](const auto& k) { return k.to == c.to; })) {
            kept.push_back(c);
        }
    }
    candidates_ = std::move(kept);
    if (active_ && !find(*active_)) {
        switchTo(std::nullopt, now);
    }
}

void PathSelector::sessionReady(Instant now) {
    if (sessionSeen_) {
        return;
    }
    sessionSeen_ = true;
    callMeAt_ = now;
    for (Candidate& c : candidates_) {
        if (!c.proven) {
            startBurst(c, now);
        }
    }
}

void PathSelector::startBurst(Candidate& candidate, Instant now) {
    candidate.burstStart = now;
    candidate.burstSent = 0;
    candidate.nextBurst.reset();
    if (candidate.pause == std::chrono::milliseconds::zero()) {
        candidate.pause = options_.firstPause;
    }
}

bool PathSelector::pingReceived(const Endpoint& source, bool viaRelay, Instant now, TokenBucket& engineBudget) {
    if (!viaRelay && !find(source)) {
        auto reflexive =
            std::count_if(candidates_.begin(), candidates_.end(), [](const auto& c) { return c.reflexive; });
        // Full: the oldest address learned this way that carries nothing gives way, since a mapping
        // that changed leaves its old one behind for good.
        if (static_cast<std::size_t>(reflexive) >= options_.maxReflexive) {
            auto stale = std::find_if(candidates_.begin(), candidates_.end(),
                                      [&](const auto& c) { return c.reflexive && c.to != active_; });
            if (stale != candidates_.end()) {
                candidates_.erase(stale);
                --reflexive;
            }
        }
        if (static_cast<std::size_t>(reflexive) < options_.maxReflexive) {
            Candidate learned;
            learned.to = source;
            learned.reflexive = true;
            startBurst(learned, now);
            candidates_.push_back(learned);
        }
    }
    return affordable(now, engineBudget);
}

bool PathSelector::pongReceived(const Endpoint& source, bool viaRelay, const Probe& pong, Instant now) {
    auto sent = std::find_if(outstanding_.begin(), outstanding_.end(),
                             [&](const auto& o) { return o.transaction == pong.transaction; });
    // Only the pair the ping went over is proved: a pong from elsewhere proves nothing.
    if (sent == outstanding_.end() || sent->viaRelay != viaRelay || (!viaRelay && sent->to != source)) {
        return false;
    }
    auto rtt = std::chrono::duration_cast<std::chrono::microseconds>(now - sent->sent);
    outstanding_.erase(sent);
    if (viaRelay) {
        relayRtt_ = smoothed(relayRtt_, rtt);
        return false;
    }
    Candidate* c = find(source);
    if (!c) {
        return false;
    }
    c->rtt = smoothed(c->rtt, rtt);
    c->lastPong = now;
    c->unansweredSince.reset();
    c->proven = true;
    c->burstStart.reset();
    c->pause = options_.firstPause;
    c->nextBurst = now + options_.firstPause;
    if (!pong.addresses.empty()) {
        observed_ = pong.addresses.front();
    }
    if (!active_) {
        switchTo(c->to, now);
        return true;
    }
    if (*active_ == c->to) {
        relayedDoubt_ = false;
        inDoubt_ = false;
        return true;
    }
    const Candidate* current = activeCandidate();
    if (current && current->rtt && *c->rtt <= *current->rtt * options_.betterRatio &&
        *current->rtt - *c->rtt >= options_.betterBy) {
        switchTo(c->to, now);
    }
    return true;
}

void PathSelector::callMeReceived(Instant now) {
    if (lastCallMeTaken_ && now - *lastCallMeTaken_ < options_.callMeInterval) {
        return;
    }
    lastCallMeTaken_ = now;
    for (Candidate& c : candidates_) {
        if (!c.proven && !c.burstStart) {
            startBurst(c, now);
        }
    }
}

void PathSelector::dataReceived(bool viaRelay, Instant now) {
    lastData_ = now;
    // Datagrams relayed before the peer switched too are still arriving for a while after ours.
    if (viaRelay && active_ && now - since_ >= options_.holdAfterSwitch) {
        relayedDoubt_ = true;
        inDoubt_ = true;
    }
}

void PathSelector::dataSent(Instant now) {
    lastData_ = now;
}

void PathSelector::switchTo(const std::optional<Endpoint>& path, Instant now) {
    active_ = path;
    since_ = now;
    ++changes_;
    inDoubt_ = false;
    relayedDoubt_ = false;
}

void PathSelector::fallBack(Instant now) {
    if (Candidate* c = activeCandidate()) {
        c->proven = false;
        c->unansweredSince.reset();
        c->burstStart.reset();
        c->pause = options_.firstPause;
        c->nextBurst = now + options_.refractory;
    }
    switchTo(std::nullopt, now);
}

void PathSelector::updateDoubt(Instant now) {
    Candidate* c = activeCandidate();
    if (!c || !c->lastPong) {
        return;
    }
    auto sincePong = now - *c->lastPong;
    if (c->unansweredSince && sincePong >= options_.fallbackAfter &&
        now - *c->unansweredSince >= options_.fallbackUnanswered) {
        fallBack(now);
        return;
    }
    bool late = c->unansweredSince && now - *c->unansweredSince >= options_.pongGrace;
    inDoubt_ = relayedDoubt_ || (late && sincePong >= options_.doubtAfter);
}

bool PathSelector::affordable(Instant now, TokenBucket& engineBudget) {
    if (!budget_.take(now)) {
        budgetRetry_ = now + budget_.wait(now);
        return false;
    }
    if (!engineBudget.take(now)) {
        budget_.add(1, now);
        budgetRetry_ = now + engineBudget.wait(now);
        return false;
    }
    return true;
}

std::optional<Instant> PathSelector::pingDue(const Candidate& c) const {
    if (active_ && c.to == *active_) {
        auto interval = inDoubt_ ? options_.doubtPing
                        : (lastData_ && c.lastPing && *c.lastPing - *lastData_ < options_.activeWindow)
                            ? options_.heartbeatActive
                            : options_.heartbeatIdle;
        if (!c.lastPing) {
            return since_;
        }
        return *c.lastPing + interval;
    }
    if (!c.burstStart || c.burstSent >= options_.burst.size()) {
        return std::nullopt;
    }
    Instant due = *c.burstStart + options_.burst[c.burstSent];
    if (c.lastPing) {
        due = std::max(due, *c.lastPing + options_.minPingGap);
    }
    return due;
}

void PathSelector::ping(bool viaRelay, const Endpoint& to, Instant now, std::vector<ProbeToSend>& out) {
    std::uint64_t transaction = newTransaction();
    outstanding_.push_back({transaction, viaRelay, to, now});
    out.push_back({viaRelay, to, Probe{ProbeKind::Ping, transaction, {}}});
}

std::vector<ProbeToSend> PathSelector::tick(Instant now, TokenBucket& engineBudget,
                                            const std::vector<Endpoint>& observed) {
    std::vector<ProbeToSend> out;
    if (!sessionSeen_) {
        return out;
    }
    budgetRetry_.reset();
    std::erase_if(outstanding_, [&](const auto& o) { return now - o.sent >= options_.pingLifetime; });
    updateDoubt(now);
    if (callMeAt_ && *callMeAt_ <= now && affordable(now, engineBudget)) {
        callMeAt_.reset();
        out.push_back({true, {}, Probe{ProbeKind::CallMe, newTransaction(), observed}});
    }
    if (!active_ && (!lastRelayPing_ || now - *lastRelayPing_ >= options_.relayPing) && affordable(now, engineBudget)) {
        lastRelayPing_ = now;
        ping(true, {}, now, out);
    }
    for (Candidate& c : candidates_) {
        bool isActive = active_ && c.to == *active_;
        if (!isActive && c.burstStart && c.burstSent >= options_.burst.size() &&
            now >= *c.burstStart + options_.burst.back() + options_.pongGrace) {
            c.burstStart.reset();
            c.nextBurst = now + c.pause;
            c.pause = std::min(c.pause * 2, options_.maxPause);
        }
        if (!isActive && !c.burstStart && c.nextBurst && *c.nextBurst <= now) {
            startBurst(c, now);
        }
        auto due = pingDue(c);
        if (!due || *due > now || !affordable(now, engineBudget)) {
            continue;
        }
        ping(false, c.to, now, out);
        c.lastPing = now;
        if (!c.unansweredSince) {
            c.unansweredSince = now;
        }
        if (!isActive) {
            ++c.burstSent;
        }
    }
    // Outstanding pings are bounded by the rates above; this only caps a peer that never answers.
    if (outstanding_.size() > 64) {
        outstanding_.erase(outstanding_.begin(), outstanding_.end() - 64);
    }
    return out;
}

std::optional<Instant> PathSelector::nextDeadline() const {
    if (!sessionSeen_) {
        return std::nullopt;
    }
    std::optional<Instant> best = callMeAt_;
    if (!active_) {
        earliest(best, lastRelayPing_ ? *lastRelayPing_ + options_.relayPing : since_);
    }
    for (const Candidate& c : candidates_) {
        earliest(best, pingDue(c));
        bool isActive = active_ && c.to == *active_;
        if (isActive) {
            // Doubt and fallback wait for both of their conditions; neither is due without a ping
            // unanswered.
            if (c.lastPong && c.unansweredSince) {
                if (!inDoubt_) {
                    earliest(best,
                             std::max(*c.lastPong + options_.doubtAfter, *c.unansweredSince + options_.pongGrace));
                }
                earliest(best, std::max(*c.lastPong + options_.fallbackAfter,
                                        *c.unansweredSince + options_.fallbackUnanswered));
            }
        } else if (c.burstStart && c.burstSent >= options_.burst.size()) {
            earliest(best, *c.burstStart + options_.burst.back() + options_.pongGrace);
        } else if (!c.burstStart) {
            earliest(best, c.nextBurst);
        }
    }
    if (best && budgetRetry_ && *best < *budgetRetry_) {
        best = budgetRetry_;
    }
    return best;
}

RouteFigures PathSelector::figures() const {
    RouteFigures figures;
    figures.direct = active_;
    figures.inDoubt = inDoubt_;
    figures.changes = changes_;
    figures.since = since_;
    figures.relayRtt = relayRtt_;
    figures.observed = observed_;
    bool searching = false;
    for (const Candidate& c : candidates_) {
        figures.paths.push_back({c.to, c.reflexive, c.proven, c.rtt});
        searching = searching || c.burstStart.has_value();
        if (active_ && c.to == *active_) {
            figures.rtt = c.rtt;
        }
    }
    figures.kind = active_ ? RouteKind::Direct : searching ? RouteKind::Searching : RouteKind::Relay;
    return figures;
}

}  // namespace quintarel::wireguard
