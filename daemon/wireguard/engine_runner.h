#pragma once

#include "common/result.h"
#include "daemon/wireguard/engine.h"
#include "daemon/wireguard/packet_io.h"
#include "daemon/wireguard/uapi.h"
#include "daemon/wireguard/wiped_string.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// The engine at work: threads that feed it from the packet I/O and carry out what it answers.
//
//  1. Threads, once start() ran:
//     a. UDP receive: waits on the socket, takes a batch of datagrams, runs them through the engine
//        under the lock, then (lock released) writes the decrypted packets to the adapter and sends
//        the answers (handshake responses, cookie replies).
//     b. TUN read: waits on the adapter, takes a batch of packets, seals them under the lock, then
//        sends the datagrams.
//     c. Timer: sleeps until Engine::nextDeadline() or the next relay hello, whichever is first,
//        then runs Engine::tick and sends what it produced. A call that moves the deadline earlier
//        wakes it.
//     Configuration (set/get) runs on the caller's thread, under the same lock.
//  2. Queues: none of our own. The engine keeps packets per peer while a handshake is under way;
//     batches live on the stack of the thread that read them; the kernel's socket and adapter queues
//     do the rest. Sealing and opening happen under the lock, so each peer's packets keep their order.
//  3. The lock: one mutex around the engine, the relay hello and the timer's state. No I/O call is
//     made while it is held, so a slow adapter or socket never blocks configuration.
//  4. Failure: an I/O error or an exception on any thread records its cause (the first one wins),
//     logs it, and shuts the I/O down so that the other threads end too; failure() then tells it.
//     stop() joins every thread; it is safe after a failure and twice.
namespace quintarel::wireguard {

// The datagram that keeps a relay's binding to this device's UDP port fresh.
struct RelayHello {
    Endpoint relay;
    // Holds the member's relay token.
    WipedString text;
};

class EngineRunner {
public:
    struct Options {
        Engine::Options engine;
        // The engine's lines about peers and handshakes, written outside the lock.
        std::function<void(std::string_view)> log;
        // Failure lines; they name the cause and never a secret.
        std::function<void(std::string_view)> logError;
        // The engine's clock; steady_clock if empty. Waits use steady_clock whatever it is.
        std::function<Instant()> clock;
        std::chrono::milliseconds helloInterval{5000};
        // Handshake initiations per second above which the engine answers with cookies first.
        std::size_t handshakesUnderLoad = 512;
    };

    EngineRunner(PacketIo& io, Options options);
    ~EngineRunner();
    EngineRunner(const EngineRunner&) = delete;
    EngineRunner& operator=(const EngineRunner&) = delete;

    // UAPI "set" lines (uapi.h). "listen_port" binds the port once the device runs (-EADDRINUSE when
    // another socket holds it, the old port then kept); "fwmark" marks the UDP sockets (SO_MARK), 0
    // clearing it.
    UapiStatus set(std::string_view lines);
    std::string get() const;

    // Binds the configured port, starts the engine and the threads. A port that cannot be bound is
    // reported as the error while the device runs without UDP until a later "listen_port".
    Status start();
    void stop();

    // Sent at once and then every helloInterval from the device's UDP port; nullopt stops it. Its
    // relay becomes the engine's (Engine::setRelay): the peers' datagrams are then taken only through
    // it and their direct paths.
    void setRelayHello(std::optional<RelayHello> hello);

    // The candidates of the peer of `publicKey` (Engine::setCandidates); false when there is no such peer.
    bool setCandidates(const Key& publicKey, std::vector<Endpoint> candidates);
    RouteReport routes() const;

    // The cause of the failure that ended the threads, if one did.
    std::optional<std::string> failure() const;

private:
    Instant now() const;
    int bindPort(std::uint16_t port);
    int applyMark(std::uint32_t mark);
    void afterEngineCall();
    void flush(Actions& out);
    void fail(std::string cause);
    void guarded(const char* name, void (EngineRunner::*loop)());
    void udpLoop();
    void tunLoop();
    void timerLoop();
    bool underLoad(std::size_t initiations, Instant at);

    PacketIo& io_;
    Options options_;
    Engine engine_;
    mutable std::mutex mutex_;
    std::condition_variable timerWake_;
    bool running_ = false;
    bool stopping_ = false;
    bool timerWoken_ = false;
    std::optional<Instant> timerDeadline_;
    std::optional<RelayHello> hello_;
    std::optional<Instant> nextHello_;
    bool portBound_ = false;
    Instant loadWindowStart_{};
    std::size_t loadWindowInitiations_ = 0;
    std::optional<std::string> failure_;
    std::vector<std::thread> threads_;
};

}  // namespace quintarel::wireguard
