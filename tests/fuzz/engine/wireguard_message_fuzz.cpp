// The engine as a peer that holds a session with it sees it. Each input starts afresh: the engine
// under test (the responder of fuzz_keys.h) and a second engine, its one peer (the initiator), complete
// a handshake with their own messages. The input is then a sequence of steps separated by
// kStepSeparator (steps.h); the first byte of a step says what it is:
//   'S' the rest, sealed by the peer under its session with its next counter and sent from its address:
//       any plaintext reaches the replay window, the allowed-IP source check, the fan-out's receive
//       bucket and the inner packet's parser;
//   'O' the same with a counter the next byte moves (as a signed offset) from the next one: replays,
//       reordering, counters far ahead;
//   'M' the rest sealed as for 'S' but sent from another address: the peer has moved there;
//   'L' the rest, a datagram from the peer's address while the engine is under load (cookies);
//   'T' the rest, an IP packet from the engine's TUN adapter;
//   'P' the rest, an IP packet from the peer's TUN adapter, which the peer seals itself;
//   'W' the next byte's seconds pass, and both engines run their timers (rekeys, keepalives, expiry);
//   'C' the engine takes another address of the peer as a direct candidate, or gives it up again: the
//       path selector, and with 'S' and 'M' probes (plaintexts whose first byte is 0x1d) reach it;
//   anything else: the step is a datagram from the peer's address as it is.
// After each step the datagrams the two engines send each other are delivered, a few rounds at most.
// Whatever arrives, the engine delivers no packet whose source the peer may not use.
#include "common/encoding.h"
#include "daemon/wireguard/uapi.h"
#include "tests/fuzz/engine/fuzz_keys.h"
#include "tests/fuzz/steps.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

using namespace quintarel;
using namespace quintarel::wireguard;

namespace {

namespace keys = quintarel::wireguard::fuzzing;

constexpr int kDeliveryRounds = 4;

const Endpoint kEngineAddress = *parseEndpoint("192.0.2.2:51820");
const Endpoint kPeerAddress = *parseEndpoint("192.0.2.1:51820");
const Endpoint kElsewhere = *parseEndpoint("198.51.100.9:40000");

std::string engineConfiguration() {
    return fmt::format("private_key={}\nlisten_port=51820\npublic_key={}\npreshared_key={}\nendpoint=192.0.2.1:51820\n"
                       "allowed_ip=10.0.0.1/32\nallowed_ip=fd00::/64\n",
                       toHex(keys::kResponderPrivate), toHex(publicKeyOf(keys::kInitiatorPrivate)),
                       toHex(keys::kPresharedKey));
}

std::string peerConfiguration() {
    return fmt::format("private_key={}\nlisten_port=51820\npublic_key={}\npreshared_key={}\nendpoint=192.0.2.2:51820\n"
                       "allowed_ip=0.0.0.0/0\nallowed_ip=::/0\n",
                       toHex(keys::kInitiatorPrivate), toHex(publicKeyOf(keys::kResponderPrivate)),
                       toHex(keys::kPresharedKey));
}

// The peer may use 10.0.0.1 and fd00::/64 as sources, nothing else.
bool peerMayUseSource(const std::vector<std::uint8_t>& packet) {
    static constexpr std::uint8_t kIpv4[] = {10, 0, 0, 1};
    static constexpr std::uint8_t kIpv6[] = {0xfd, 0, 0, 0, 0, 0, 0, 0};
    if (packet.size() >= 20 && packet[0] >> 4 == 4) {
        return std::memcmp(packet.data() + 12, kIpv4, sizeof kIpv4) == 0;
    }
    return packet.size() >= 40 && packet[0] >> 4 == 6 && std::memcmp(packet.data() + 8, kIpv6, sizeof kIpv6) == 0;
}

struct Pair {
    Instant now = Instant{} + std::chrono::hours(1);
    // Handshake timestamps follow the same clock, so that a later handshake is a newer one.
    Engine::Options options() {
        Engine::Options options;
        options.wallClock = [this] {
            return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)) +
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(now - Instant{});
        };
        return options;
    }
    Engine engine{[this] {
        Engine::Options withFanOut = options();
        withFanOut.fanOut = FanOutOptions{*parseIpAddress("10.0.0.255")};
        return withFanOut;
    }()};
    Engine peer{options()};
    Actions toEngine;
    Actions toPeer;

    Pair() {
        Actions ignored;
        if (!uapiSet(engine, engineConfiguration(), now, ignored) ||
            !uapiSet(peer, peerConfiguration(), now, ignored)) {
            std::abort();
        }
        // The peer's first packet starts the handshake; the engine's first datagram back completes it.
        static constexpr std::uint8_t kPing[] = {0x45, 0, 0, 24, 0, 0, 0, 0, 64, 17, 0, 0,
                                                 10,   0, 0, 1,  10, 0, 0, 2, 'p', 'i', 'n', 'g'};
        Actions out;
        peer.fromTun(kPing, now, out);
        peerDid(out);
        deliver();
        if (session() == nullptr || engine.peers().begin()->second->current == nullptr) {
            std::abort();
        }
    }

    // The peer's session with the engine under test.
    Keypair* session() { return peer.peers().begin()->second->current.get(); }

    void seal(const Endpoint& source, ByteView plaintext, std::optional<std::int8_t> offset) {
        Keypair* keypair = session();
        if (keypair == nullptr) {
            return;
        }
        std::uint64_t counter = keypair->nextSendCounter;
        if (offset) {
            counter = *offset < 0 && counter < static_cast<std::uint64_t>(-*offset) ? 0 : counter + *offset;
        }
        keypair->nextSendCounter = std::max(keypair->nextSendCounter, counter + 1);
        auto message = sealTransport(*keypair, counter, plaintext, Engine::Options{}.mtu);
        fromPeer(source, message, false);
    }

    void fromPeer(const Endpoint& source, ByteView datagram, bool underLoad) {
        Actions out;
        engine.fromNetwork(source, datagram, now, underLoad, out);
        engineDid(out);
    }

    void wait(std::chrono::seconds seconds) {
        now += seconds;
        Actions out;
        peer.tick(now, out);
        peerDid(out);
        engine.tick(now, out);
        engineDid(out);
    }

    // What the engine delivers is checked and dropped; its datagrams wait for delivery.
    void engineDid(Actions& out) {
        for (const auto& packet : out.packets) {
            if (!peerMayUseSource(packet)) {
                __builtin_trap();
            }
        }
        std::move(out.datagrams.begin(), out.datagrams.end(), std::back_inserter(toPeer.datagrams));
        out = Actions{};
    }

    void peerDid(Actions& out) {
        std::move(out.datagrams.begin(), out.datagrams.end(), std::back_inserter(toEngine.datagrams));
        out = Actions{};
    }

    void deliver() {
        for (int round = 0; round < kDeliveryRounds; ++round) {
            Actions forEngine = std::exchange(toEngine, Actions{});
            Actions forPeer = std::exchange(toPeer, Actions{});
            if (forEngine.datagrams.empty() && forPeer.datagrams.empty()) {
                return;
            }
            for (const auto& datagram : forEngine.datagrams) {
                if (datagram.destination == kEngineAddress) {
                    Actions out;
                    engine.fromNetwork(kPeerAddress, datagram.bytes, now, false, out);
                    engineDid(out);
                }
            }
            for (const auto& datagram : forPeer.datagrams) {
                if (datagram.destination == kPeerAddress) {
                    Actions out;
                    peer.fromNetwork(kEngineAddress, datagram.bytes, now, false, out);
                    peerDid(out);
                }
            }
        }
    }

    void step(ByteView step) {
        const ByteView rest = step.subspan(1);
        switch (step[0]) {
        case 'S': seal(kPeerAddress, rest, std::nullopt); break;
        case 'O':
            if (!rest.empty()) {
                seal(kPeerAddress, rest.subspan(1), static_cast<std::int8_t>(rest[0]));
            }
            break;
        case 'M': seal(kElsewhere, rest, std::nullopt); break;
        case 'L': fromPeer(kPeerAddress, rest, true); break;
        case 'T': {
            Actions out;
            engine.fromTun(rest, now, out);
            engineDid(out);
            break;
        }
        case 'P': {
            Actions out;
            peer.fromTun(rest, now, out);
            peerDid(out);
            break;
        }
        case 'W': wait(std::chrono::seconds(rest.empty() ? 1 : rest[0])); break;
        case 'C': {
            Peer& engineSide = *engine.peers().begin()->second;
            engine.setCandidates(engineSide,
                                 engineSide.candidates.empty() ? std::vector{kElsewhere} : std::vector<Endpoint>{},
                                 now);
            break;
        }
        default: fromPeer(kPeerAddress, step, false); break;
        }
        deliver();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Pair pair;
    quintarel::fuzzing::forEachStep(data, size, [&](ByteView step) { pair.step(step); });
    return 0;
}
