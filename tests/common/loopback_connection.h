#pragma once

#include "common/platform/tcp_socket.h"
#include "tests/common/platform/test_socket.h"

#include <gtest/gtest.h>

namespace quintarel::testing {

// A loopback connection: the listener's address and the client's own.
class LoopbackConnection {
public:
    LoopbackConnection() {
        auto opened = openTcpListener("127.0.0.1", 0, 4);
        EXPECT_TRUE(opened);
        listener_ = opened ? *opened : SocketHandle{};
        local_ = ownAddress(listener_);
        client_ = connectClient(local_);
        peer_ = ownAddress(client_);
    }
    ~LoopbackConnection() {
        closeSocket(client_);
        closeSocket(listener_);
    }
    LoopbackConnection(const LoopbackConnection&) = delete;
    LoopbackConnection& operator=(const LoopbackConnection&) = delete;

    const sockaddr* local() const { return reinterpret_cast<const sockaddr*>(&local_); }
    const sockaddr* peer() const { return reinterpret_cast<const sockaddr*>(&peer_); }
    sockaddr_in peerAddress() const { return peer_; }

private:
    SocketHandle listener_{};
    SocketHandle client_{};
    sockaddr_in local_{};
    sockaddr_in peer_{};
};

}  // namespace quintarel::testing
