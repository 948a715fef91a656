#pragma once

// Client sockets for the HTTP server's tests, on each system's own calls.
#include "common/platform/inet.h"
#include "common/platform/tcp_socket.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quintarel::testing {

// A TCP connection to 127.0.0.1:`port` from address `source`, its reads bounded to 10 s (only a
// bound on a broken test). `receiveBuffer` > 0 sets the receive buffer's size.
SocketHandle connectClient(std::uint16_t port, const char* source, int receiveBuffer);

// A TCP connection to `server`.
SocketHandle connectClient(const sockaddr_in& server);

// The socket's own address.
sockaddr_in ownAddress(SocketHandle socket);

void sendBytes(SocketHandle socket, std::string_view bytes);

// What one read brought.
enum class ReadEnd { Data, Closed, Reset, Nothing };

struct Received {
    std::size_t bytes = 0;
    ReadEnd end = ReadEnd::Nothing;  // Nothing: no data yet, or the 10 s bound passed
};

// One read, waiting for data (up to the bound), or, with `wait` false, only taking what is there.
Received receiveSome(SocketHandle socket, std::span<char> buffer, bool wait = true);

// Who this process counts as among the owners of local connections (localConnectionOwner).
std::uint32_t ownConnectionOwner();

// Whether the system's table of connections names the processes that own them (wine's names none).
bool systemNamesConnectionOwners();

}  // namespace quintarel::testing
