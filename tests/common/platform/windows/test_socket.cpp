#include "tests/common/platform/test_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// After the socket headers, which it needs.
#include <iphlpapi.h>

#include <windows.h>

#include <vector>

namespace quintarel::testing {

namespace {

SOCKET newSocket() {
    WSADATA data{};
    ::WSAStartup(MAKEWORD(2, 2), &data);
    return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
}

}  // namespace

SocketHandle connectClient(std::uint16_t port, const char* source, int receiveBuffer) {
    const SOCKET socket = newSocket();
    if (receiveBuffer > 0) {
        ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBuffer),
                     sizeof receiveBuffer);
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    ::bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof local);
    const DWORD waitMs = 10000;
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&waitMs), sizeof waitMs);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    ::connect(socket, reinterpret_cast<sockaddr*>(&server), sizeof server);
    return socket;
}

SocketHandle connectClient(const sockaddr_in& server) {
    const SOCKET socket = newSocket();
    ::connect(socket, reinterpret_cast<const sockaddr*>(&server), sizeof server);
    return socket;
}

sockaddr_in ownAddress(SocketHandle socket) {
    sockaddr_in address{};
    int length = sizeof address;
    ::getsockname(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&address), &length);
    return address;
}

void sendBytes(SocketHandle socket, std::string_view bytes) {
    ::send(static_cast<SOCKET>(socket), bytes.data(), static_cast<int>(bytes.size()), 0);
}

Received receiveSome(SocketHandle socket, std::span<char> buffer, bool wait) {
    if (!wait) {
        WSAPOLLFD polled{static_cast<SOCKET>(socket), POLLRDNORM, 0};
        if (::WSAPoll(&polled, 1, 0) == 0) {
            return {0, ReadEnd::Nothing};
        }
    }
    const int got = ::recv(static_cast<SOCKET>(socket), buffer.data(), static_cast<int>(buffer.size()), 0);
    if (got > 0) {
        return {static_cast<std::size_t>(got), ReadEnd::Data};
    }
    if (got == 0) {
        return {0, ReadEnd::Closed};
    }
    const int error = ::WSAGetLastError();
    return {0, error == WSAETIMEDOUT || error == WSAEWOULDBLOCK ? ReadEnd::Nothing : ReadEnd::Reset};
}

std::uint32_t ownConnectionOwner() {
    DWORD session = 0;
    ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
    return session;
}

bool systemNamesConnectionOwners() {
    auto listener = openTcpListener("127.0.0.1", 0, 1);
    if (!listener) {
        return false;
    }
    const sockaddr_in address = ownAddress(*listener);
    DWORD size = 0;
    ::GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0);
    std::vector<unsigned char> bytes(size);
    bool named = false;
    if (::GetExtendedTcpTable(bytes.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0) == NO_ERROR) {
        const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(bytes.data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            if (table->table[i].dwLocalPort == address.sin_port) {
                named = table->table[i].dwOwningPid == ::GetCurrentProcessId();
            }
        }
    }
    closeSocket(*listener);
    return named;
}

}  // namespace quintarel::testing
