#pragma once

#include "common/result.h"
#include "daemon/platform/windows/unique_handle.h"
#include "daemon/platform/windows/wintun_tunnel.h"
#include "daemon/wireguard/packet_io.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace quintarel::daemon::windows_backend {

// The engine's packets on Windows: a Wintun session's ring, and a Winsock UDP socket per address
// family on the listening port, held exclusively (SO_EXCLUSIVEADDRUSE).
//
// The sockets are replaced as a whole by bindUdp: receivers take a reference to the current pair for
// one wait, and an event wakes them to pick up a new pair. A receiver waits on the sockets' events
// (WSAEventSelect), the rebind event and the stop event at once. readTun and receiveUdp each have one
// caller at a time; the other calls may come from any thread. Windows has no socket marks: setMark
// accepts only 0.
class WindowsPacketIo final : public wireguard::PacketIo {
public:
    // Starts Winsock for the sockets to come. Errors name the failing call and the system's cause.
    static Result<std::unique_ptr<WindowsPacketIo>> open(std::unique_ptr<WintunTunnel> tunnel);
    ~WindowsPacketIo() override;

    WindowsPacketIo(const WindowsPacketIo&) = delete;
    WindowsPacketIo& operator=(const WindowsPacketIo&) = delete;

    wireguard::IoResult<> readTun(std::vector<std::vector<std::uint8_t>>& packets) override;
    wireguard::IoResult<> writeTun(const std::vector<std::vector<std::uint8_t>>& packets) override;
    wireguard::IoResult<> receiveUdp(std::vector<wireguard::ReceivedDatagram>& datagrams) override;
    wireguard::IoResult<> sendUdp(const std::vector<wireguard::Datagram>& datagrams) override;
    wireguard::IoResult<std::uint16_t> bindUdp(std::uint16_t port) override;
    wireguard::IoResult<> setMark(std::uint32_t mark) override;
    void shutdown() override;

    struct Sockets;

private:
    WindowsPacketIo(std::unique_ptr<WintunTunnel> tunnel, UniqueHandle stop, UniqueHandle rebind);
    std::shared_ptr<const Sockets> sockets() const;

    std::unique_ptr<WintunTunnel> tunnel_;
    // Set once shutdown() ran; never reset.
    UniqueHandle stop_;
    // Set by bindUdp; a receiver's wait resets it.
    UniqueHandle rebind_;
    std::atomic<bool> stopped_{false};
    mutable std::mutex socketsMutex_;
    std::shared_ptr<const Sockets> sockets_;
    std::vector<std::uint8_t> udpBuffer_;
};

}  // namespace quintarel::daemon::windows_backend
