#pragma once

#include "daemon/platform/windows/wintun_library.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace quintarel::daemon::windows_backend {

// A Wintun adapter with one session on its ring: the tunnel's packets, read and written in batches.
// read() has one caller at a time; write() and shutdown() may come from any thread.
class WintunTunnel {
public:
    // Creates the adapter `name` and starts a session with a ring of `capacity` bytes. The error text
    // starts with "Error creating interface: " or "Error starting session: ", then the system's cause.
    static Result<std::unique_ptr<WintunTunnel>> open(std::shared_ptr<WintunLibrary> library, std::string_view name,
                                                      DWORD capacity = wintun::kMinRingCapacity * 32);
    // Ends the session and closes the adapter, which removes it.
    ~WintunTunnel();

    WintunTunnel(const WintunTunnel&) = delete;
    WintunTunnel& operator=(const WintunTunnel&) = delete;

    // Blocks until the ring holds a packet, then appends what is ready, up to a batch. Nothing after
    // shutdown(); an error when the adapter goes away or the ring is broken.
    Status read(std::vector<std::vector<std::uint8_t>>& packets);

    // Puts the packets in the ring; those that find it full are dropped, as an overflowing network
    // queue drops them.
    Status write(const std::vector<std::vector<std::uint8_t>>& packets);

    // Wakes read() and makes later calls return at once.
    void shutdown();

private:
    WintunTunnel(std::shared_ptr<WintunLibrary> library, wintun::AdapterHandle adapter,
                 wintun::SessionHandle session, HANDLE stop);

    std::shared_ptr<WintunLibrary> library_;
    wintun::AdapterHandle adapter_;
    wintun::SessionHandle session_;
    HANDLE stop_;
    std::atomic<bool> stopped_{false};
};

}  // namespace quintarel::daemon::windows_backend
