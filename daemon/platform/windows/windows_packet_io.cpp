// Winsock 2 before windows.h, which would otherwise bring the first Winsock's declarations.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>

#include "daemon/platform/windows/windows_packet_io.h"

#include "common/platform/socket_address.h"
#include "common/platform/windows/wide_text.h"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace quintarel::daemon::windows_backend {

using wireguard::Datagram;
using wireguard::IoError;
using wireguard::IoResult;
using wireguard::ReceivedDatagram;

namespace {

constexpr std::size_t kBatch = 32;
constexpr std::size_t kMaxDatagram = 65535;
constexpr int kSocketBuffer = 4 << 20;

// The errno that the packet I/O's callers know for a failed socket or bind.
int errnoOf(int code) {
    switch (code) {
    case WSAEADDRINUSE:
    // What a bind gets where another program holds the port exclusively, or the system reserves it.
    case WSAEACCES:
        return EADDRINUSE;
    case WSAEADDRNOTAVAIL:
        return EADDRNOTAVAIL;
    case WSAEAFNOSUPPORT:
        return EAFNOSUPPORT;
    case WSAENOBUFS:
        return ENOBUFS;
    case WSAEMFILE:
        return EMFILE;
    default:
        return EIO;
    }
}

IoError socketError(std::string_view operation, int code = ::WSAGetLastError()) {
    return {errnoOf(code), fmt::format("{}: {}", operation, windows::errorText(static_cast<unsigned long>(code)))};
}

// Errors of one datagram that leave the socket usable: the datagram is dropped, as UDP may.
bool perDatagramError(int code) {
    return code == WSAENETUNREACH || code == WSAEHOSTUNREACH || code == WSAEADDRNOTAVAIL || code == WSAEACCES ||
           code == WSAEINVAL || code == WSAEMSGSIZE || code == WSAENOBUFS || code == WSAECONNRESET ||
           code == WSAENETRESET || code == WSAEAFNOSUPPORT || code == WSAEWOULDBLOCK || code == WSAENETDOWN;
}

// A UDP socket with the event that its arriving datagrams set (WSAEventSelect, which also makes it
// non-blocking).
class UdpSocket {
public:
    UdpSocket() = default;
    UdpSocket(SOCKET socket, WSAEVENT readable) : socket_(socket), readable_(readable) {}
    UdpSocket(UdpSocket&& other) noexcept
        : socket_(std::exchange(other.socket_, INVALID_SOCKET)),
          readable_(std::exchange(other.readable_, WSA_INVALID_EVENT)) {}
    UdpSocket& operator=(UdpSocket&& other) noexcept {
        if (this != &other) {
            close();
            socket_ = std::exchange(other.socket_, INVALID_SOCKET);
            readable_ = std::exchange(other.readable_, WSA_INVALID_EVENT);
        }
        return *this;
    }
    ~UdpSocket() { close(); }

    bool valid() const { return socket_ != INVALID_SOCKET; }
    SOCKET socket() const { return socket_; }
    WSAEVENT readable() const { return readable_; }

private:
    void close() {
        if (socket_ != INVALID_SOCKET) {
            ::closesocket(socket_);
        }
        if (readable_ != WSA_INVALID_EVENT) {
            ::WSACloseEvent(readable_);
        }
    }

    SOCKET socket_ = INVALID_SOCKET;
    WSAEVENT readable_ = WSA_INVALID_EVENT;
};

// A UDP socket of `family` bound to `port` on every address, held exclusively.
IoResult<UdpSocket> bindSocket(int family, std::uint16_t port) {
    const SOCKET raw =
        ::WSASocketW(family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (raw == INVALID_SOCKET) {
        return std::unexpected(socketError("WSASocket"));
    }
    WSAEVENT readable = ::WSACreateEvent();
    UdpSocket socket(raw, readable);
    if (readable == WSA_INVALID_EVENT) {
        return std::unexpected(socketError("WSACreateEvent"));
    }
    // Without it, another program could bind the same port with SO_REUSEADDR and take the datagrams.
    const BOOL yes = TRUE;
    ::setsockopt(raw, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
    if (family == AF_INET6) {
        ::setsockopt(raw, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&yes), sizeof yes);
    }
    sockaddr_storage address{};
    const int size = socketAddressOf(wildcardEndpoint(family, port), address);
    if (::bind(raw, reinterpret_cast<const sockaddr*>(&address), size) != 0) {
        return std::unexpected(socketError(fmt::format("bind UDP port {}", port)));
    }
    // Larger buffers absorb bursts while the engine is busy; the system caps them at its maximum.
    ::setsockopt(raw, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&kSocketBuffer), sizeof kSocketBuffer);
    ::setsockopt(raw, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&kSocketBuffer), sizeof kSocketBuffer);
    // Else an ICMP "port unreachable" for an earlier datagram fails the next receive with
    // WSAECONNRESET; a peer that went away is no failure of the socket.
    BOOL off = FALSE;
    DWORD returned = 0;
    ::WSAIoctl(raw, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &returned, nullptr, nullptr);
    if (::WSAEventSelect(raw, readable, FD_READ) != 0) {
        return std::unexpected(socketError("WSAEventSelect"));
    }
    return socket;
}

std::uint16_t boundPort(SOCKET socket) {
    sockaddr_storage address{};
    int size = sizeof address;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return 0;
    }
    return endpointOf(address).port;
}

// Takes what the socket holds, until `datagrams` has a batch. Its event is reset first: a datagram
// that arrives meanwhile is either read here or sets it again.
IoResult<> receiveFrom(const UdpSocket& socket, std::vector<std::uint8_t>& buffer,
                   std::vector<ReceivedDatagram>& datagrams) {
    ::WSAResetEvent(socket.readable());
    while (datagrams.size() < kBatch) {
        sockaddr_storage address{};
        int size = sizeof address;
        const int n = ::recvfrom(socket.socket(), reinterpret_cast<char*>(buffer.data()),
                                 static_cast<int>(buffer.size()), 0, reinterpret_cast<sockaddr*>(&address), &size);
        if (n == SOCKET_ERROR) {
            const int code = ::WSAGetLastError();
            if (code == WSAEWOULDBLOCK) {
                break;
            }
            // A truncated datagram, or an ICMP error of an earlier send: not ours to handle.
            if (code == WSAEMSGSIZE || code == WSAECONNRESET || code == WSAENETRESET) {
                continue;
            }
            return std::unexpected(socketError("recvfrom", code));
        }
        datagrams.push_back({endpointOf(address), {buffer.begin(), buffer.begin() + n}});
    }
    return {};
}

}  // namespace

struct WindowsPacketIo::Sockets {
    UdpSocket v4;
    UdpSocket v6;
    std::uint16_t port = 0;
};

WindowsPacketIo::WindowsPacketIo(std::unique_ptr<WintunTunnel> tunnel, UniqueHandle stop, UniqueHandle rebind)
    : tunnel_(std::move(tunnel)),
      stop_(std::move(stop)),
      rebind_(std::move(rebind)),
      sockets_(std::make_shared<Sockets>()),
      udpBuffer_(kMaxDatagram) {}

WindowsPacketIo::~WindowsPacketIo() {
    sockets_.reset();
    ::WSACleanup();
}

Result<std::unique_ptr<WindowsPacketIo>> WindowsPacketIo::open(std::unique_ptr<WintunTunnel> tunnel) {
    UniqueHandle stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    UniqueHandle rebind(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!stop || !rebind) {
        return fail("CreateEvent: " + windows::errorText(::GetLastError()));
    }
    WSADATA data{};
    if (int code = ::WSAStartup(MAKEWORD(2, 2), &data); code != 0) {
        return fail(socketError("WSAStartup", code).text);
    }
    return std::unique_ptr<WindowsPacketIo>(
        new WindowsPacketIo(std::move(tunnel), std::move(stop), std::move(rebind)));
}

std::shared_ptr<const WindowsPacketIo::Sockets> WindowsPacketIo::sockets() const {
    std::lock_guard lock(socketsMutex_);
    return sockets_;
}

IoResult<> WindowsPacketIo::readTun(std::vector<std::vector<std::uint8_t>>& packets) {
    if (auto status = tunnel_->read(packets); !status) {
        return std::unexpected(IoError{EIO, "read TUN: " + status.error()});
    }
    return {};
}

IoResult<> WindowsPacketIo::writeTun(const std::vector<std::vector<std::uint8_t>>& packets) {
    if (auto status = tunnel_->write(packets); !status) {
        return std::unexpected(IoError{EIO, "write TUN: " + status.error()});
    }
    return {};
}

IoResult<> WindowsPacketIo::receiveUdp(std::vector<ReceivedDatagram>& datagrams) {
    while (!stopped_.load()) {
        auto current = sockets();
        std::array<WSAEVENT, 4> events{stop_.get(), rebind_.get()};
        DWORD count = 2;
        for (const UdpSocket* socket : {&current->v4, &current->v6}) {
            if (socket->valid()) {
                events[count++] = socket->readable();
            }
        }
        // The rebind event resets itself as it wakes the wait; the sockets' events are reset as they
        // are read.
        if (::WSAWaitForMultipleEvents(count, events.data(), FALSE, WSA_INFINITE, FALSE) == WSA_WAIT_FAILED) {
            return std::unexpected(socketError("WSAWaitForMultipleEvents"));
        }
        if (stopped_.load()) {
            break;
        }
        for (const UdpSocket* socket : {&current->v4, &current->v6}) {
            if (socket->valid()) {
                if (auto received = receiveFrom(*socket, udpBuffer_, datagrams); !received) {
                    return received;
                }
            }
        }
        if (!datagrams.empty()) {
            break;
        }
    }
    return {};
}

IoResult<> WindowsPacketIo::sendUdp(const std::vector<Datagram>& datagrams) {
    auto current = sockets();
    for (const Datagram& datagram : datagrams) {
        const UdpSocket& socket = datagram.destination.address.v6 ? current->v6 : current->v4;
        if (!socket.valid()) {
            continue;
        }
        sockaddr_storage address{};
        const int size = socketAddressOf(datagram.destination, address);
        if (::sendto(socket.socket(), reinterpret_cast<const char*>(datagram.bytes.data()),
                     static_cast<int>(datagram.bytes.size()), 0, reinterpret_cast<const sockaddr*>(&address),
                     size) == SOCKET_ERROR) {
            const int code = ::WSAGetLastError();
            if (!perDatagramError(code)) {
                return std::unexpected(socketError("sendto", code));
            }
        }
    }
    return {};
}

IoResult<std::uint16_t> WindowsPacketIo::bindUdp(std::uint16_t port) {
    // The port already bound stays: a new socket on it would find it in use by the old one.
    if (auto current = sockets(); port != 0 && current->v4.valid() && current->port == port) {
        return port;
    }
    auto v4 = bindSocket(AF_INET, port);
    if (!v4) {
        return std::unexpected(v4.error());
    }
    auto fresh = std::make_shared<Sockets>();
    fresh->port = boundPort(v4->socket());
    // IPv6 on the same port where the system has it; without it the device speaks IPv4 only.
    if (auto v6 = bindSocket(AF_INET6, fresh->port)) {
        fresh->v6 = std::move(*v6);
    }
    fresh->v4 = std::move(*v4);
    const std::uint16_t bound = fresh->port;
    {
        std::lock_guard lock(socketsMutex_);
        sockets_ = std::move(fresh);
    }
    ::SetEvent(rebind_.get());
    return bound;
}

// The system has no marks for policy routing: only "no mark" can be had.
IoResult<> WindowsPacketIo::setMark(std::uint32_t mark) {
    if (mark != 0) {
        return std::unexpected(IoError{EOPNOTSUPP, "SO_MARK: not supported on Windows"});
    }
    return {};
}

void WindowsPacketIo::shutdown() {
    stopped_.store(true);
    ::SetEvent(stop_.get());
    tunnel_->shutdown();
}

}  // namespace quintarel::daemon::windows_backend
