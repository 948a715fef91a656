#pragma once

#include "common/result.h"

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <memory>

namespace quintarel::daemon::windows_backend {

// The part of wintun.dll's C interface that the daemon uses, declared from the library's public
// documentation. Handles are opaque to the caller.
namespace wintun {

using AdapterHandle = struct AdapterOpaque*;
using SessionHandle = struct SessionOpaque*;

using CreateAdapterFn = AdapterHandle(WINAPI*)(LPCWSTR name, LPCWSTR tunnelType, const GUID* requestedGuid);
using CloseAdapterFn = void(WINAPI*)(AdapterHandle adapter);
using StartSessionFn = SessionHandle(WINAPI*)(AdapterHandle adapter, DWORD capacity);
using EndSessionFn = void(WINAPI*)(SessionHandle session);
using GetReadWaitEventFn = HANDLE(WINAPI*)(SessionHandle session);
// A packet of the ring, valid until released; null with ERROR_NO_MORE_ITEMS while the ring is empty,
// ERROR_HANDLE_EOF once the adapter is going away.
using ReceivePacketFn = BYTE*(WINAPI*)(SessionHandle session, DWORD* packetSize);
using ReleaseReceivePacketFn = void(WINAPI*)(SessionHandle session, const BYTE* packet);
// Room for a packet in the ring; null with ERROR_BUFFER_OVERFLOW while the ring is full.
using AllocateSendPacketFn = BYTE*(WINAPI*)(SessionHandle session, DWORD packetSize);
using SendPacketFn = void(WINAPI*)(SessionHandle session, const BYTE* packet);

// Ring capacities the library accepts: powers of two from 128 KiB to 64 MiB.
inline constexpr DWORD kMinRingCapacity = 0x20000;
inline constexpr DWORD kMaxRingCapacity = 0x4000000;
inline constexpr DWORD kMaxPacketSize = 0xFFFF;

}  // namespace wintun

// wintun.dll, loaded at run time, with every function that the daemon calls.
class WintunLibrary {
public:
    // Loads the library at exactly `dll` (its own dependencies from its folder and the system
    // folder). Errors name the file or the missing function and the system's cause.
    static Result<std::unique_ptr<WintunLibrary>> load(const std::filesystem::path& dll);
    ~WintunLibrary();

    WintunLibrary(const WintunLibrary&) = delete;
    WintunLibrary& operator=(const WintunLibrary&) = delete;

    wintun::CreateAdapterFn createAdapter = nullptr;
    wintun::CloseAdapterFn closeAdapter = nullptr;
    wintun::StartSessionFn startSession = nullptr;
    wintun::EndSessionFn endSession = nullptr;
    wintun::GetReadWaitEventFn getReadWaitEvent = nullptr;
    wintun::ReceivePacketFn receivePacket = nullptr;
    wintun::ReleaseReceivePacketFn releaseReceivePacket = nullptr;
    wintun::AllocateSendPacketFn allocateSendPacket = nullptr;
    wintun::SendPacketFn sendPacket = nullptr;

private:
    explicit WintunLibrary(HMODULE module);

    HMODULE module_;
};

}  // namespace quintarel::daemon::windows_backend
