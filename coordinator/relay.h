#pragma once

#include "coordinator/room_table.h"
#include "coordinator/udp_socket.h"

#include <memory>
#include <thread>

namespace quintarel::coordinator {

// The UDP relay: one thread reads every datagram of the socket. A hello binds its sender to a member
// (RoomTable::acceptHello); any other datagram goes where RoomTable::route says, from this same
// socket, so that it passes the NAT mapping the member's own datagrams opened. Nothing is decrypted.
class Relay {
public:
    Relay(RoomTable& rooms, std::unique_ptr<UdpSocket> socket);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    UdpEndpoint localEndpoint() const { return socket_->localEndpoint(); }

    // Stops reading and waits for the thread; called by the destructor too.
    void stop();

private:
    void run();
    void handle(const UdpEndpoint& from, std::span<const std::uint8_t> datagram);

    RoomTable& rooms_;
    std::unique_ptr<UdpSocket> socket_;
    std::jthread thread_;
};

}  // namespace quintarel::coordinator
