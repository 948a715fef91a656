#include "daemon/platform/windows/wintun_tunnel.h"

#include "common/platform/windows/wide_text.h"

#include <algorithm>

namespace quintarel::daemon::windows_backend {
namespace {

constexpr std::size_t kBatch = 128;

// The adapters' type, which the system shows beside their name: that of a WireGuard tunnel, which
// this is.
constexpr wchar_t kTunnelType[] = L"WireGuard";

}  // namespace

WintunTunnel::WintunTunnel(std::shared_ptr<WintunLibrary> library, wintun::AdapterHandle adapter,
                           wintun::SessionHandle session, HANDLE stop)
    : library_(std::move(library)), adapter_(adapter), session_(session), stop_(stop) {}

WintunTunnel::~WintunTunnel() {
    library_->endSession(session_);
    library_->closeAdapter(adapter_);
    ::CloseHandle(stop_);
}

Result<std::unique_ptr<WintunTunnel>> WintunTunnel::open(std::shared_ptr<WintunLibrary> library,
                                                         std::string_view name, DWORD capacity) {
    HANDLE stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (stop == nullptr) {
        return fail("Error creating interface: " + windows::errorText(::GetLastError()));
    }
    wintun::AdapterHandle adapter = library->createAdapter(windows::widen(name).c_str(), kTunnelType, nullptr);
    if (adapter == nullptr) {
        std::string cause = windows::errorText(::GetLastError());
        ::CloseHandle(stop);
        return fail("Error creating interface: " + cause);
    }
    wintun::SessionHandle session = library->startSession(adapter, capacity);
    if (session == nullptr) {
        std::string cause = windows::errorText(::GetLastError());
        library->closeAdapter(adapter);
        ::CloseHandle(stop);
        return fail("Error starting session: " + cause);
    }
    return std::unique_ptr<WintunTunnel>(new WintunTunnel(std::move(library), adapter, session, stop));
}

Status WintunTunnel::read(std::vector<std::vector<std::uint8_t>>& packets) {
    const HANDLE waitFor[] = {library_->getReadWaitEvent(session_), stop_};
    while (!stopped_.load()) {
        DWORD size = 0;
        if (BYTE* packet = library_->receivePacket(session_, &size); packet != nullptr) {
            packets.emplace_back(packet, packet + size);
            library_->releaseReceivePacket(session_, packet);
            if (packets.size() >= kBatch) {
                return {};
            }
            continue;
        }
        const DWORD error = ::GetLastError();
        if (error != ERROR_NO_MORE_ITEMS) {
            return fail(error == ERROR_HANDLE_EOF ? std::string("the adapter is gone") : windows::errorText(error));
        }
        if (!packets.empty()) {
            return {};
        }
        // The ring sets its event when a packet arrives into an empty ring.
        if (::WaitForMultipleObjects(2, waitFor, FALSE, INFINITE) == WAIT_FAILED) {
            return fail("wait for the ring: " + windows::errorText(::GetLastError()));
        }
    }
    return {};
}

Status WintunTunnel::write(const std::vector<std::vector<std::uint8_t>>& packets) {
    for (const auto& packet : packets) {
        if (stopped_.load()) {
            return {};
        }
        if (packet.empty() || packet.size() > wintun::kMaxPacketSize) {
            continue;
        }
        BYTE* room = library_->allocateSendPacket(session_, static_cast<DWORD>(packet.size()));
        if (room == nullptr) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_BUFFER_OVERFLOW) {
                continue;
            }
            return fail(error == ERROR_HANDLE_EOF ? std::string("the adapter is gone") : windows::errorText(error));
        }
        std::copy(packet.begin(), packet.end(), room);
        library_->sendPacket(session_, room);
    }
    return {};
}

void WintunTunnel::shutdown() {
    stopped_.store(true);
    ::SetEvent(stop_);
}

}  // namespace quintarel::daemon::windows_backend
