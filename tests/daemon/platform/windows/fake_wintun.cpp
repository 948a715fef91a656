// Stands in for wintun.dll in tests, with the same exports. Adapters live in memory; a session's ring
// hands back to WintunReceivePacket every packet given to WintunSendPacket, as if the system answered
// each packet with itself. Adapter names starting with "Refused" cannot be created (access denied).
#include <windows.h>

#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr DWORD kMinRingCapacity = 0x20000;
constexpr DWORD kMaxRingCapacity = 0x4000000;

struct Adapter {
    std::wstring name;
};

struct Session {
    DWORD capacity = 0;
    HANDLE readEvent = nullptr;
    std::mutex mu;
    std::size_t queuedBytes = 0;
    std::deque<std::vector<BYTE>> ring;            // sent, not yet received
    std::list<std::vector<BYTE>> allocated;        // allocated for sending, not yet sent
    std::list<std::vector<BYTE>> received;         // received, not yet released
};

// A C interface without context: what the tests ask about is counted here.
std::mutex countsMutex;
long openAdapters = 0;
long openSessions = 0;

template <typename List>
typename List::iterator find(List& list, const BYTE* packet) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->data() == packet) {
            return it;
        }
    }
    return list.end();
}

}  // namespace

extern "C" {

__declspec(dllexport) Adapter* WINAPI WintunCreateAdapter(LPCWSTR name, LPCWSTR, const GUID*) {
    if (std::wstring(name).starts_with(L"Refused")) {
        ::SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    std::lock_guard lock(countsMutex);
    ++openAdapters;
    return new Adapter{name};
}

__declspec(dllexport) void WINAPI WintunCloseAdapter(Adapter* adapter) {
    std::lock_guard lock(countsMutex);
    --openAdapters;
    delete adapter;
}

__declspec(dllexport) Session* WINAPI WintunStartSession(Adapter*, DWORD capacity) {
    if (capacity < kMinRingCapacity || capacity > kMaxRingCapacity || (capacity & (capacity - 1)) != 0) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* session = new Session;
    session->capacity = capacity;
    session->readEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::lock_guard lock(countsMutex);
    ++openSessions;
    return session;
}

__declspec(dllexport) void WINAPI WintunEndSession(Session* session) {
    ::CloseHandle(session->readEvent);
    delete session;
    std::lock_guard lock(countsMutex);
    --openSessions;
}

__declspec(dllexport) HANDLE WINAPI WintunGetReadWaitEvent(Session* session) {
    return session->readEvent;
}

__declspec(dllexport) BYTE* WINAPI WintunReceivePacket(Session* session, DWORD* size) {
    std::lock_guard lock(session->mu);
    if (session->ring.empty()) {
        ::ResetEvent(session->readEvent);
        ::SetLastError(ERROR_NO_MORE_ITEMS);
        return nullptr;
    }
    session->received.push_back(std::move(session->ring.front()));
    session->ring.pop_front();
    session->queuedBytes -= session->received.back().size();
    *size = static_cast<DWORD>(session->received.back().size());
    return session->received.back().data();
}

__declspec(dllexport) void WINAPI WintunReleaseReceivePacket(Session* session, const BYTE* packet) {
    std::lock_guard lock(session->mu);
    if (auto it = find(session->received, packet); it != session->received.end()) {
        session->received.erase(it);
    }
}

__declspec(dllexport) BYTE* WINAPI WintunAllocateSendPacket(Session* session, DWORD size) {
    std::lock_guard lock(session->mu);
    if (session->queuedBytes + size > session->capacity / 2) {
        ::SetLastError(ERROR_BUFFER_OVERFLOW);
        return nullptr;
    }
    session->queuedBytes += size;
    session->allocated.emplace_back(size);
    return session->allocated.back().data();
}

__declspec(dllexport) void WINAPI WintunSendPacket(Session* session, const BYTE* packet) {
    std::lock_guard lock(session->mu);
    if (auto it = find(session->allocated, packet); it != session->allocated.end()) {
        session->ring.push_back(std::move(*it));
        session->allocated.erase(it);
        ::SetEvent(session->readEvent);
    }
}

// For the tests: adapters and sessions still open, and received packets not yet released.
__declspec(dllexport) long WINAPI FakeWintunOpenAdapters() {
    std::lock_guard lock(countsMutex);
    return openAdapters;
}

__declspec(dllexport) long WINAPI FakeWintunOpenSessions() {
    std::lock_guard lock(countsMutex);
    return openSessions;
}

}  // extern "C"
