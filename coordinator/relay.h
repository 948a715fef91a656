#pragma once

#include "common/clock.h"
#include "coordinator/room_table.h"
#include "coordinator/udp_socket.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace quintarel::coordinator {

struct RelayOptions {
    // Refused hellos are summed up in one line per period, never one line each: they can be forged. The
    // datagrams the system dropped for want of room in the sockets' buffers get a line of their own.
    std::chrono::seconds reportPeriod = std::chrono::minutes(1);
    // Receives the fatal line when a relay thread cannot go on; the service writes it and ends the
    // process with status 1, so that a supervisor starts a new one under a new boot id.
    std::function<void(std::string_view line)> onFatal;
};

// The UDP relay: one thread per socket, all sockets on the relay's port (the kernel keeps each flow
// on one of them). A hello binds its sender to a member (RoomTable::acceptHello); any other datagram
// goes where RoomTable::route says, from the socket it arrived on, so that it passes the NAT mapping
// the member's own datagrams opened. Nothing is decrypted.
class Relay {
public:
    Relay(RoomTable& rooms, std::vector<std::unique_ptr<UdpSocket>> sockets, const Clock& clock,
          RelayOptions options);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    Endpoint localEndpoint() const { return sockets_.front()->localEndpoint(); }

    // Stops reading and waits for the threads; called by the destructor too.
    void stop();

private:
    enum HelloCount : std::size_t { Malformed, UnknownRoom, NotAMember, BadToken, AddressInUse, kHelloCounts };

    void run(UdpSocket& socket);
    void serve(UdpSocket& socket);
    // Where the datagram goes; none when it is dropped or was a hello.
    std::optional<Endpoint> handle(const Endpoint& from, std::span<const std::uint8_t> datagram);
    void countRefusedHello(HelloCount kind);
    // Writes the period's summary lines once it has passed.
    void report();

    RoomTable& rooms_;
    std::vector<std::unique_ptr<UdpSocket>> sockets_;
    const Clock& clock_;
    RelayOptions options_;

    // When the next summary is due, read without the lock on every datagram.
    std::atomic<Clock::TimePoint::rep> nextReport_;
    std::mutex reportMu_;
    std::array<std::size_t, kHelloCounts> refused_{};
    // Each socket's drops as of the last summary.
    std::vector<std::uint64_t> reportedDrops_;

    std::vector<std::jthread> threads_;
};

}  // namespace quintarel::coordinator
