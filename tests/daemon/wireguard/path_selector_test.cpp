// The choice of path of one peer on the injected clock: a table of what happens on the wire and when,
// and the path chosen after each step.
#include "daemon/wireguard/path_selector.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <string>

namespace quintarel::wireguard {
namespace {

using namespace std::chrono_literals;

Endpoint at(const char* text) {
    return *parseEndpoint(text);
}

const Endpoint kHome = at("203.0.113.2:51820");
const Endpoint kMoved = at("203.0.113.2:40001");
const Endpoint kLan = at("192.168.1.20:51820");
const Endpoint kSeenAs = at("198.51.100.7:51820");
const TransactionKey kKey{7, 1, 2, 3};

// The selector against a peer that answers every ping that reaches it: over the relay after 80 ms,
// directly after `directDelay` to the addresses that reach it, each datagram lost with `loss`.
struct Wire {
    Instant now = Instant{} + 1000s;
    PathSelector selector{PathOptions{}, now, kKey};
    TokenBucket engineBudget{TokenRate::perSecond(200, 200)};
    std::set<Endpoint> reachable;
    // Where the peer's answers to pings sent to an address come from, when not that address.
    std::map<Endpoint, Endpoint> answersFrom;
    double loss = 0;
    std::chrono::milliseconds directDelay{1};
    std::mt19937 random{7};
    struct InFlight {
        Instant arrives;
        bool viaRelay;
        Endpoint source;
        Probe pong;
    };
    std::vector<InFlight> inFlight;
    std::map<Endpoint, int> pingsTo;
    int relayPings = 0;
    int callMes = 0;
    std::vector<std::uint64_t> transactions;
    bool dataFlows = false;

    bool lost() { return loss > 0 && std::uniform_real_distribution<>(0, 1)(random) < loss; }

    void step() {
        for (auto& probe : selector.tick(now, engineBudget, {})) {
            transactions.push_back(probe.probe.transaction);
            if (probe.probe.kind == ProbeKind::CallMe) {
                ++callMes;
                continue;
            }
            if (probe.viaRelay) {
                ++relayPings;
                inFlight.push_back({now + 80ms, true, {}, Probe{ProbeKind::Pong, probe.probe.transaction, {kSeenAs}}});
                continue;
            }
            ++pingsTo[probe.destination];
            // The ping and its pong each cross the direct path once.
            if (reachable.contains(probe.destination) && !lost() && !lost()) {
                auto source =
                    answersFrom.contains(probe.destination) ? answersFrom[probe.destination] : probe.destination;
                inFlight.push_back({now + directDelay, false, source,
                                    Probe{ProbeKind::Pong, probe.probe.transaction, {kSeenAs}}});
            }
        }
        std::erase_if(inFlight, [&](const InFlight& f) {
            if (f.arrives > now) {
                return false;
            }
            selector.pongReceived(f.source, f.viaRelay, f.pong, now);
            return true;
        });
        if (dataFlows) {
            selector.dataSent(now);
        }
        // Whatever happened, nothing is left due: a deadline in the past would spin the timer thread.
        auto next = selector.nextDeadline();
        ASSERT_TRUE(!next || *next > now) << "due " << (now - *next).count() << " ns ago";
    }

    void run(std::chrono::milliseconds duration) {
        for (Instant end = now + duration; now < end; now += 10ms) {
            step();
        }
    }

    void join(std::vector<Endpoint> candidates) {
        selector.setCandidates(candidates, now);
        selector.sessionReady(now);
    }
};

struct Expect {
    std::optional<Endpoint> direct;
    bool alsoRelay = false;
    std::uint64_t changes = 0;
};

struct Step {
    std::function<void(Wire&)> event;
    std::chrono::milliseconds runFor;
    Expect expect;
};

struct Case {
    std::string name;
    std::vector<Step> steps;
};

const auto nothing = [](Wire&) {};
auto reach(Endpoint e) {
    return [e](Wire& w) { w.reachable.insert(e); };
}
auto blackHole(Endpoint e) {
    return [e](Wire& w) { w.reachable.erase(e); };
}
auto joinWith(std::vector<Endpoint> candidates) {
    return [candidates](Wire& w) { w.join(candidates); };
}
const auto relayedData = [](Wire& w) { w.selector.dataReceived(true, w.now); };

std::vector<Case> cases() {
    return {
        {"SwitchesOnTheFirstPong",
         {{reach(kHome), 0ms, {}},
          {joinWith({kHome}), 5ms, {std::nullopt, true, 0}},
          {nothing, 100ms, {kHome, false, 1}}}},
        {"StaysOnTheRelayWhenNothingAnswers", {{joinWith({kHome}), 10s, {std::nullopt, true, 0}}}},
        {"HoldsAgainstLateRelayedDatagrams",
         {{[](Wire& w) {
               w.reachable.insert(kHome);
               w.directDelay = 50ms;
           },
           0ms,
           {}},
          {joinWith({kHome}), 100ms, {kHome, false, 1}},
          {relayedData, 10ms, {kHome, false, 1}},
          {nothing, 2000ms, {kHome, false, 1}},
          {relayedData, 10ms, {kHome, true, 1}},
          {nothing, 1s, {kHome, false, 1}}}},
        {"DoubtSendsBothWaysThenFallsBack",
         {{reach(kHome), 0ms, {}},
          {joinWith({kHome}), 100ms, {kHome, false, 1}},
          {[](Wire& w) { w.dataFlows = true; }, 5s, {kHome, false, 1}},
          {blackHole(kHome), 2200ms, {kHome, true, 1}},
          {nothing, 1300ms, {std::nullopt, true, 2}},
          {nothing, 20s, {std::nullopt, true, 2}}}},
        {"DoubtClearsWhenThePathAnswersAgain",
         {{reach(kHome), 0ms, {}},
          {joinWith({kHome}), 100ms, {kHome, false, 1}},
          {[](Wire& w) { w.dataFlows = true; }, 5s, {kHome, false, 1}},
          {blackHole(kHome), 2200ms, {kHome, true, 1}},
          {reach(kHome), 600ms, {kHome, false, 1}}}},
        {"ComesBackAfterTheRefractoryPause",
         {{reach(kHome), 0ms, {}},
          {joinWith({kHome}), 100ms, {kHome, false, 1}},
          {blackHole(kHome), 10s, {std::nullopt, true, 2}},
          {reach(kHome), 12s, {kHome, false, 3}}}},
        {"NoFlappingOnALossyLink",
         {{[](Wire& w) {
               w.reachable.insert(kHome);
               w.loss = 0.01;
               w.dataFlows = true;
           },
           0ms,
           {}},
          {joinWith({kHome}), 600s, {kHome, false, 1}}}},
        {"FindsThePeerAgainAfterItsMappingChanges",
         {{reach(kHome), 0ms, {}},
          {joinWith({kHome}), 100ms, {kHome, false, 1}},
          {[](Wire& w) {
               w.reachable = {kMoved};
               w.selector.setCandidates({kMoved}, w.now);
           },
           1s,
           {kMoved, false, 3}}}},
        {"LearnsAPeerReflexiveAddressFromAPing",
         {{reach(kMoved), 0ms, {}},
          {joinWith({kHome}), 1s, {std::nullopt, true, 0}},
          {[](Wire& w) { EXPECT_TRUE(w.selector.pingReceived(kMoved, false, w.now, w.engineBudget)); },
           500ms,
           {kMoved, false, 1}}}},
        {"APongFromAnotherAddressProvesNothing",
         {{[](Wire& w) {
               w.reachable.insert(kHome);
               w.answersFrom[kHome] = kLan;
           },
           0ms,
           {}},
          {joinWith({kHome, kLan}), 5s, {std::nullopt, true, 0}}}},
        {"TakesTheClearlyFasterOfTwoPaths",
         {{reach(kHome), 0ms, {}},
          {joinWith({kHome}), 100ms, {kHome, false, 1}},
          {[](Wire& w) {
               w.reachable.insert(kLan);
               w.selector.setCandidates({kLan, kHome}, w.now);
           },
           100ms,
           {kHome, false, 1}}}},
    };
}

class PathChoice : public ::testing::TestWithParam<Case> {};

TEST_P(PathChoice, FollowsTheTable) {
    Wire wire;
    int n = 0;
    for (const Step& step : GetParam().steps) {
        step.event(wire);
        wire.run(step.runFor);
        SCOPED_TRACE("step " + std::to_string(++n));
        if (step.runFor == 0ms) {
            continue;
        }
        EXPECT_EQ(wire.selector.direct(), step.expect.direct);
        EXPECT_EQ(wire.selector.alsoRelay(), step.expect.alsoRelay);
        EXPECT_EQ(wire.selector.figures().changes, step.expect.changes);
    }
}

INSTANTIATE_TEST_SUITE_P(Events, PathChoice, ::testing::ValuesIn(cases()),
                         [](const auto& tested) { return tested.param.name; });

TEST(PathSelector, SendsNothingBeforeASessionAndNoDeadline) {
    Wire wire;
    wire.selector.setCandidates({kHome}, wire.now);
    wire.run(10s);
    EXPECT_TRUE(wire.pingsTo.empty());
    EXPECT_EQ(wire.relayPings, 0);
    EXPECT_FALSE(wire.selector.nextDeadline());
}

// A candidate that never answers: six pings per burst, then bursts ever further apart.
TEST(PathSelector, ProbesASilentCandidateInBoundedBursts) {
    Wire wire;
    wire.join({kHome});
    wire.run(34s);
    EXPECT_EQ(wire.pingsTo[kHome], 6);
    EXPECT_EQ(wire.callMes, 1);
    EXPECT_EQ(wire.selector.figures().kind, RouteKind::Relay);
    wire.run(10min);
    // Bursts 35 s, 70 s, 140 s and 280 s apart: five bursts in all.
    EXPECT_EQ(wire.pingsTo[kHome], 30);
    // The relay is pinged every 5 s for its round trip.
    EXPECT_NEAR(wire.relayPings, 634 / 5, 2);
    EXPECT_EQ(wire.selector.figures().relayRtt, 80ms);
}

// Many candidates, pings from many sources and "call me" floods stay within the peer's bucket, and
// peers together within the engine's.
TEST(PathSelector, ProbeRatesAreBoundedPerPeerAndPerEngine) {
    Wire wire;
    std::vector<Endpoint> many;
    for (int i = 0; i < 20; ++i) {
        many.push_back(at(("203.0.113." + std::to_string(i + 10) + ":51820").c_str()));
    }
    wire.join(many);
    EXPECT_EQ(wire.selector.figures().paths.size(), 8u) << "at most eight candidates";
    int pongs = 0;
    for (int i = 0; i < 1000; ++i) {
        pongs += wire.selector.pingReceived(at(("198.18.0." + std::to_string(i % 250) + ":9").c_str()), false, wire.now,
                                            wire.engineBudget);
        wire.selector.callMeReceived(wire.now);
        wire.now += 1ms;
        wire.step();
    }
    int pings = 0;
    for (auto& [to, count] : wire.pingsTo) {
        pings += count;
    }
    auto paths = wire.selector.figures().paths;
    ASSERT_EQ(paths.size(), 12u) << "and four peer-reflexive ones";
    EXPECT_EQ(paths.back().endpoint, at("198.18.0.249:9")) << "the newest, in place of older ones";
    // One second: the burst of 16 and 12 more, shared by pings and pongs.
    EXPECT_LE(pings + pongs + wire.relayPings + wire.callMes, 16 + 13);

    TokenBucket shared{TokenRate::perSecond(20, 20)};
    int answered = 0;
    std::vector<std::unique_ptr<PathSelector>> peers;
    for (int p = 0; p < 10; ++p) {
        peers.push_back(std::make_unique<PathSelector>(PathOptions{}, wire.now, kKey));
        for (int i = 0; i < 16; ++i) {
            answered += peers.back()->pingReceived(kHome, true, wire.now, shared);
        }
    }
    EXPECT_EQ(answered, 20) << "the engine's bucket holds every peer together";
}

// A peer sees the transactions of the pings that reach it; from those it must not be able to tell the
// one of a ping sent where it does not receive, or it could prove an address it only spoofs.
TEST(PathSelector, TransactionsTellNothingOfTheNext) {
    Wire wire;
    wire.join({kHome, kLan});
    wire.run(4s);
    const auto& seen = wire.transactions;
    ASSERT_GE(seen.size(), 10u);
    for (std::size_t i = 1; i < seen.size(); ++i) {
        EXPECT_GT(seen[i] > seen[i - 1] ? seen[i] - seen[i - 1] : seen[i - 1] - seen[i], 1'000'000u)
            << "transaction " << i << " lies next to the one before";
    }
    Wire other;
    other.selector = PathSelector{PathOptions{}, other.now, TransactionKey{9}};
    other.join({kHome, kLan});
    other.run(4s);
    ASSERT_EQ(other.transactions.size(), seen.size());
    EXPECT_NE(other.transactions, seen) << "another key, other transactions";
}

}  // namespace
}  // namespace quintarel::wireguard
