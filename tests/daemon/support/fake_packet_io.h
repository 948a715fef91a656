/*
 * An in-memory PacketIo in which queues take the place of the TUN device and the UDP socket. A
 * test puts packets in with fromSystem or deliver, the engine's blocking reads take them out in
 * batches, and what the engine sends or writes is kept for waitFor to inspect. One mutex guards
 * the queues and one condition variable wakes both readers and test. The wiring done by connect
 * and relayThrough takes no lock, so it belongs before the engine's threads start; shutdown
 * releases the blocked reads.
 */
#pragma once

#include "daemon/wireguard/packet_io.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace quintarel::wireguard::testing {

// Packets and datagrams in queues, for an engine's threads. Datagrams sent to the endpoint of the
// fake it is connected to arrive there, from this one's endpoint; with a relay (relayThrough), those
// sent to the relay arrive there too, from the relay.
class FakePacketIo final : public PacketIo {
public:
    // A limit for waits on other threads, far above what they need: a test that reaches it has failed.
    static constexpr std::chrono::seconds kPatience{20};

    explicit FakePacketIo(const char* endpoint) : endpoint_(*parseEndpoint(endpoint)) {}

    IoResult<> readTun(std::vector<std::vector<std::uint8_t>>& packets) override {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return stopped_ || !tunIn_.empty() || tunError_; });
        // A broken TUN wins over packets still queued, and the flag is never cleared, so later
        // reads fail too. Shutdown wins over both: the read then succeeds and adds nothing.
        if (tunError_ && !stopped_) {
            return std::unexpected(IoError{EIO, "read TUN: File descriptor in bad state"});
        }
        while (!stopped_ && !tunIn_.empty()) {
            packets.push_back(std::move(tunIn_.front()));
            tunIn_.pop_front();
        }
        return {};
    }

    IoResult<> writeTun(const std::vector<std::vector<std::uint8_t>>& packets) override {
        std::lock_guard lock(mu_);
        tunOut_.insert(tunOut_.end(), packets.begin(), packets.end());
        changed_.notify_all();
        return {};
    }

    IoResult<> receiveUdp(std::vector<ReceivedDatagram>& datagrams) override {
        std::unique_lock lock(mu_);
        // Datagrams that arrive before bindUdp stay queued until the port is bound, which is why
        // bindUdp notifies as well.
        changed_.wait(lock, [&] { return stopped_ || (bound_ && !udpIn_.empty()) || throwOnReceive_; });
        // This throws instead of returning an IoError, so the engine's receiving thread meets an
        // exception.
        if (throwOnReceive_ && !stopped_) {
            throw std::runtime_error("out of buffers");
        }
        while (!stopped_ && !udpIn_.empty()) {
            datagrams.push_back(std::move(udpIn_.front()));
            udpIn_.pop_front();
        }
        return {};
    }

    IoResult<> sendUdp(const std::vector<Datagram>& datagrams) override {
        FakePacketIo* wire = nullptr;
        {
            std::lock_guard lock(mu_);
            sent_.insert(sent_.end(), datagrams.begin(), datagrams.end());
            changed_.notify_all();
            wire = wire_;
        }
        // Delivery locks the other fake's mutex, so this one's must be released first: two
        // connected fakes sending to each other at once would otherwise each hold one mutex and
        // wait for the other. Datagrams for any other destination are recorded in sent_ but go
        // nowhere.
        for (const Datagram& d : datagrams) {
            if (wire && d.destination == wire->endpoint_) {
                wire->deliver({endpoint_, d.bytes});
            } else if (wire && relay_ && d.destination == *relay_) {
                wire->deliver({*relay_, d.bytes});
            }
        }
        return {};
    }

    IoResult<std::uint16_t> bindUdp(std::uint16_t port) override {
        std::lock_guard lock(mu_);
        if (port == portInUse_) {
            return std::unexpected(IoError{EADDRINUSE, "bind UDP port: Address already in use"});
        }
        bound_ = true;
        changed_.notify_all();
        // Port 0 asks for any free port, as with a real socket, and this fake always answers
        // 40000.
        return port == 0 ? std::uint16_t{40000} : port;
    }

    IoResult<> setMark(std::uint32_t mark) override {
        std::lock_guard lock(mu_);
        if (mark == markRefused_) {
            return std::unexpected(IoError{EPERM, "SO_MARK: Operation not permitted"});
        }
        mark_ = mark;
        return {};
    }

    std::uint32_t mark() {
        std::lock_guard lock(mu_);
        return mark_;
    }

    void shutdown() override {
        std::lock_guard lock(mu_);
        stopped_ = true;
        changed_.notify_all();
    }

    // This links one direction only: for traffic both ways each fake must connect to the other.
    // The pointer does not own its target, which must live as long as this fake sends.
    void connect(FakePacketIo& other) { wire_ = &other; }
    // Before the threads start.
    void relayThrough(const Endpoint& relay) { relay_ = relay; }
    const Endpoint& endpoint() const { return endpoint_; }

    void deliver(ReceivedDatagram datagram) {
        std::lock_guard lock(mu_);
        udpIn_.push_back(std::move(datagram));
        changed_.notify_all();
    }

    void fromSystem(std::vector<std::uint8_t> packet) {
        std::lock_guard lock(mu_);
        tunIn_.push_back(std::move(packet));
        changed_.notify_all();
    }

    void breakTun() {
        std::lock_guard lock(mu_);
        tunError_ = true;
        changed_.notify_all();
    }

    void breakReceive() {
        std::lock_guard lock(mu_);
        throwOnReceive_ = true;
        changed_.notify_all();
    }

    using Sent = std::vector<Datagram>;
    using Written = std::vector<std::vector<std::uint8_t>>;

    // Waits until `done` holds over the datagrams sent and the packets written; false after kPatience.
    bool waitFor(const std::function<bool(const Sent&, const Written&)>& done) {
        std::unique_lock lock(mu_);
        // The predicate runs with mu_ held, so it must not call methods of this fake that lock.
        // Neither list is ever cleared, so it sees everything since the start.
        return changed_.wait_for(lock, kPatience, [&] { return done(sent_, tunOut_); });
    }

    // By default a bind to port 65535 and the mark 0xffffffff are refused. Tests write these two
    // fields without the lock, so they must be set before the engine's threads use them.
    std::uint16_t portInUse_ = 0xffff;
    std::uint32_t markRefused_ = 0xffffffff;

private:
    Endpoint endpoint_;
    FakePacketIo* wire_ = nullptr;
    std::mutex mu_;
    std::condition_variable changed_;
    std::deque<std::vector<std::uint8_t>> tunIn_;
    std::deque<ReceivedDatagram> udpIn_;
    Written tunOut_;
    Sent sent_;
    std::optional<Endpoint> relay_;
    bool bound_ = false;
    bool stopped_ = false;
    bool tunError_ = false;
    bool throwOnReceive_ = false;
    std::uint32_t mark_ = 0;
};

}  // namespace quintarel::wireguard::testing
