/*
 * Drives the engine from three threads and the callers' configuration, with one mutex ordering
 * every engine call. Each entry point follows the same path: lock, call the engine with an Actions
 * to fill, run afterEngineCall so that the timer learns of an earlier deadline, unlock, then
 * flush. The order matters because flush may call fail, which takes the same non-recursive mutex.
 * Both stopping_ and running_ go from false to true and never back, so a runner that has stopped
 * does not start again.
 */
#include "daemon/wireguard/engine_runner.h"

#include "common/platform/errno_text.h"
#include "common/wireguard/messages.h"

#include <fmt/format.h>

#include <cctype>
#include <exception>

namespace quintarel::wireguard {
namespace {

// The system's text for an errno, starting in lowercase as the UAPI's other messages do.
std::string describeErrno(int code) {
    std::string text = errnoText(code);
    if (!text.empty()) {
        // tolower is undefined for negative values other than EOF, hence the cast through unsigned
        // char.
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
}

}  // namespace

// The parameter has been moved from by the time the engine is built, so it reads options_, which
// is declared before engine_ and therefore initialized first.
EngineRunner::EngineRunner(PacketIo& io, Options options)
    : io_(io), options_(std::move(options)), engine_(options_.engine) {}

// Destroying a std::thread that is still joinable terminates the process, so the threads are
// joined before the members go.
EngineRunner::~EngineRunner() {
    stop();
}

Instant EngineRunner::now() const {
    return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

// Under the lock. Before start() the port is only recorded; start() binds it.
int EngineRunner::bindPort(std::uint16_t port) {
    if (!running_) {
        engine_.setListenPort(port);
        return 0;
    }
    auto bound = io_.bindUdp(port);
    if (!bound) {
        // Failures travel as negative errno values; start() negates them again for its message.
        // The recorded port stays as it was.
        return -bound.error().code;
    }
    portBound_ = true;
    engine_.setListenPort(*bound);
    return 0;
}

// Under the lock: the sockets carry the mark at once, and so do those bound later.
int EngineRunner::applyMark(std::uint32_t mark) {
    if (auto marked = io_.setMark(mark); !marked) {
        return -marked.error().code;
    }
    // Recorded only once the I/O has accepted it, so a refused mark leaves the engine reporting
    // the previous one.
    engine_.setFwmark(mark);
    return 0;
}

UapiStatus EngineRunner::set(std::string_view lines) {
    Actions out;
    UapiStatus status;
    {
        std::lock_guard lock(mutex_);
        UapiHooks hooks{[this](std::uint16_t port) { return bindPort(port); },
                        [this](std::uint32_t mark) { return applyMark(mark); }};
        status = uapiSet(engine_, lines, now(), out, hooks);
        afterEngineCall();
    }
    flush(out);
    return status;
}

std::string EngineRunner::get() const {
    std::lock_guard lock(mutex_);
    return uapiGet(engine_);
}

Status EngineRunner::start() {
    Status bound;
    Actions out;
    {
        std::lock_guard lock(mutex_);
        // A second start, or one after stop() or a failure, does nothing and reports success.
        if (running_ || stopping_) {
            return {};
        }
        // Must precede bindPort, which would otherwise only record the port and bind nothing.
        running_ = true;
        if (int code = bindPort(engine_.listenPort()); code != 0) {
            bound = quintarel::fail(fmt::format("binding UDP port {}: {}", engine_.listenPort(), describeErrno(-code)));
        }
        engine_.start(now(), out);
        if (hello_) {
            // A hello configured before the start has no due time yet; this makes the timer's
            // first pass send it if the port is bound.
            nextHello_ = now();
        }
        afterEngineCall();
    }
    flush(out);
    threads_.emplace_back(&EngineRunner::guarded, this, "UDP receive", &EngineRunner::udpLoop);
    threads_.emplace_back(&EngineRunner::guarded, this, "TUN read", &EngineRunner::tunLoop);
    threads_.emplace_back(&EngineRunner::guarded, this, "timer", &EngineRunner::timerLoop);
    return bound;
}

void EngineRunner::stop() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock so that the timer cannot test its wait condition, miss the change and
        // then sleep through the notification.
        stopping_ = true;
    }
    timerWake_.notify_all();
    io_.shutdown();
    for (std::thread& thread : threads_) {
        // Joined without the lock, since the loops may still need it to finish their last batch.
        thread.join();
    }
    threads_.clear();
}

bool EngineRunner::setCandidates(const Key& publicKey, std::vector<Endpoint> candidates) {
    std::lock_guard lock(mutex_);
    Peer* peer = engine_.findPeer(publicKey);
    if (!peer) {
        return false;
    }
    engine_.setCandidates(*peer, std::move(candidates), now());
    afterEngineCall();
    return true;
}

RouteReport EngineRunner::routes() const {
    std::lock_guard lock(mutex_);
    return {engine_.routes(), engine_.natMapping(), now()};
}

void EngineRunner::setRelayHello(std::optional<RelayHello> hello) {
    {
        std::lock_guard lock(mutex_);
        engine_.setRelay(hello ? std::optional(hello->relay) : std::nullopt);
        hello_ = std::move(hello);
        nextHello_.reset();
        if (hello_ && running_) {
            nextHello_ = now();
        }
        // The hello's due time is not part of the engine's deadline, so the timer is woken here
        // directly to work out its sleep again.
        timerWoken_ = true;
    }
    timerWake_.notify_all();
}

std::optional<std::string> EngineRunner::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

// Under the lock, after any engine call: the timer is woken when the engine's next deadline comes
// before the one it sleeps towards.
void EngineRunner::afterEngineCall() {
    auto deadline = engine_.nextDeadline();
    // An empty timerDeadline_ means a sleep without a time limit, which any deadline shortens. If
    // the timer sleeps towards second 5, a deadline at 2 wakes it, while one at 8 waits until it
    // recomputes at 5.
    if (deadline && (!timerDeadline_ || *deadline < *timerDeadline_)) {
        timerWoken_ = true;
        timerWake_.notify_one();
    }
}

void EngineRunner::flush(Actions& out) {
    if (options_.log) {
        for (const std::string& line : out.logLines) {
            options_.log(line);
        }
    }
    out.logLines.clear();
    if (!out.packets.empty()) {
        if (auto written = io_.writeTun(out.packets); !written) {
            fail(written.error().text);
        }
    }
    if (!out.datagrams.empty()) {
        if (auto sent = io_.sendUdp(out.datagrams); !sent) {
            fail(sent.error().text);
        }
    }
    out.packets.clear();
    out.datagrams.clear();
}

// Does not join the threads, because it may be running on one of them; stop() does that.
void EngineRunner::fail(std::string cause) {
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        if (!failure_) {
            failure_ = cause;
            first = true;
        }
        stopping_ = true;
    }
    if (first && options_.logError) {
        options_.logError(fmt::format("WireGuard engine stopped: {}", cause));
    }
    timerWake_.notify_all();
    io_.shutdown();
}

// An exception that leaves a thread's function would terminate the process, so it becomes a
// recorded failure here.
void EngineRunner::guarded(const char* name, void (EngineRunner::*loop)()) {
    try {
        (this->*loop)();
    } catch (const std::exception& error) {
        fail(fmt::format("{} thread: {}", name, error.what()));
    } catch (...) {
        fail(fmt::format("{} thread: unknown exception", name));
    }
}

// Under the lock: counts handshake initiations per second.
bool EngineRunner::underLoad(std::size_t initiations, Instant at) {
    // A new window begins with the first batch holding initiations at least a second after the
    // last one began. With a limit of 512, a window at 500 that gets 20 more reaches 520 and
    // counts as loaded; exactly 512 does not.
    if (at - loadWindowStart_ >= std::chrono::seconds(1)) {
        loadWindowStart_ = at;
        loadWindowInitiations_ = 0;
    }
    loadWindowInitiations_ += initiations;
    return loadWindowInitiations_ > options_.handshakesUnderLoad;
}

void EngineRunner::udpLoop() {
    std::vector<ReceivedDatagram> batch;
    Actions out;
    for (;;) {
        batch.clear();
        if (auto received = io_.receiveUdp(batch); !received) {
            fail(received.error().text);
            return;
        }
        // An empty batch without an error ends the loop without recording a failure.
        if (batch.empty()) {
            return;
        }
        std::size_t initiations = 0;
        for (const ReceivedDatagram& d : batch) {
            initiations += !d.bytes.empty() && d.bytes[0] == static_cast<std::uint8_t>(MessageType::Initiation);
        }
        {
            std::lock_guard lock(mutex_);
            // Read under the lock, so times reach the engine in the order of its calls across
            // threads, provided the clock never goes back.
            Instant at = now();
            // The verdict covers the whole batch, including datagrams ahead of the initiation that
            // crossed the limit.
            bool loaded = initiations > 0 && underLoad(initiations, at);
            for (const ReceivedDatagram& d : batch) {
                engine_.fromNetwork(d.source, d.bytes, at, loaded, out);
            }
            afterEngineCall();
        }
        flush(out);
    }
}

void EngineRunner::tunLoop() {
    std::vector<std::vector<std::uint8_t>> batch;
    Actions out;
    for (;;) {
        batch.clear();
        if (auto read = io_.readTun(batch); !read) {
            fail(read.error().text);
            return;
        }
        if (batch.empty()) {
            return;
        }
        {
            std::lock_guard lock(mutex_);
            Instant at = now();
            for (const auto& packet : batch) {
                engine_.fromTun(packet, at, out);
            }
            afterEngineCall();
        }
        flush(out);
    }
}

void EngineRunner::timerLoop() {
    Actions out;
    // The hello goes in a batch of its own so that its bytes, which hold the relay token, are wiped
    // once sent.
    Actions hello;
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        Instant at = now();
        engine_.tick(at, out);
        if (hello_ && nextHello_ && at >= *nextHello_) {
            if (portBound_) {
                auto text = hello_->text.view();
                hello.datagrams.push_back({hello_->relay, {text.begin(), text.end()}});
            }
            // Counted from this pass rather than from the missed due time, so a late timer does
            // not send a burst. An unbound port also waits a full interval.
            nextHello_ = at + options_.helloInterval;
        }
        std::optional<Instant> deadline = engine_.nextDeadline();
        if (hello_ && nextHello_ && (!deadline || *nextHello_ < *deadline)) {
            deadline = nextHello_;
        }
        // A deadline the engine has just passed is retried a little later rather than in a busy loop.
        if (deadline && *deadline <= at) {
            deadline = at + std::chrono::milliseconds(1);
        }
        // Published before unlocking, so that calls made during the sends below compare against
        // the deadline about to be slept towards.
        timerDeadline_ = deadline;
        lock.unlock();
        flush(out);
        if (!hello.datagrams.empty()) {
            auto sent = io_.sendUdp(hello.datagrams);
            for (Datagram& d : hello.datagrams) {
                // Wiped whether or not the send succeeded, and before clear(), which frees the
                // memory without erasing it.
                wipe(d.bytes);
            }
            hello.datagrams.clear();
            if (!sent) {
                fail(sent.error().text);
            }
        }
        lock.lock();
        // Tested before sleeping as well, so a wake that came while the lock was released for
        // sending is not lost.
        auto woken = [&] { return stopping_ || timerWoken_; };
        if (timerDeadline_) {
            // The engine's clock may be injected; the wait is as long on the real one.
            auto wait = *timerDeadline_ - now();
            timerWake_.wait_for(lock, wait, woken);
        } else {
            timerWake_.wait(lock, woken);
        }
        // Cleared under the lock just before the next pass, which reads all deadlines afresh and
        // so covers every wake up to now.
        timerWoken_ = false;
    }
}

}  // namespace quintarel::wireguard
