// Stands in for wintun.dll in tests, with the same exports. Adapters live in memory; a session's ring
// hands back to WintunReceivePacket every packet given to WintunSendPacket, as if the system answered
// each packet with itself. Adapter names starting with "Refused" cannot be created (access denied).
// Sessions of adapters named "Held..." keep what is sent instead, for FakeWintunTakeSent, and take
// the system's packets from FakeWintunInject.
#include <windows.h>

#include <algorithm>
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
    std::wstring adapterName;
    bool holdsSent = false;
    DWORD capacity = 0;
    HANDLE readEvent = nullptr;
    std::mutex mu;
    std::size_t queuedBytes = 0;
    std::deque<std::vector<BYTE>> ring;            // sent, not yet received
    std::list<std::vector<BYTE>> allocated;        // allocated for sending, not yet sent
    std::list<std::vector<BYTE>> received;         // received, not yet released
    std::deque<std::vector<BYTE>> held;            // sent on a "Held" adapter, not yet taken
};

// A C interface without context: what the tests ask about is counted here.
std::mutex countsMutex;
long openAdapters = 0;
long openSessions = 0;
std::list<Session*> sessions;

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

__declspec(dllexport) Session* WINAPI WintunStartSession(Adapter* adapter, DWORD capacity) {
    if (capacity < kMinRingCapacity || capacity > kMaxRingCapacity || (capacity & (capacity - 1)) != 0) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* session = new Session;
    session->adapterName = adapter->name;
    session->holdsSent = adapter->name.starts_with(L"Held");
    session->capacity = capacity;
    session->readEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::lock_guard lock(countsMutex);
    ++openSessions;
    sessions.push_back(session);
    return session;
}

__declspec(dllexport) void WINAPI WintunEndSession(Session* session) {
    {
        std::lock_guard lock(countsMutex);
        --openSessions;
        sessions.remove(session);
    }
    ::CloseHandle(session->readEvent);
    delete session;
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
        if (session->holdsSent) {
            session->queuedBytes -= it->size();
            session->held.push_back(std::move(*it));
        } else {
            session->ring.push_back(std::move(*it));
            ::SetEvent(session->readEvent);
        }
        session->allocated.erase(it);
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

// For the tests: a packet from the system into the ring of the session on adapter `name`, and the
// oldest packet sent on it (its size, 0 when there is none; one larger than `capacity` is dropped).
__declspec(dllexport) BOOL WINAPI FakeWintunInject(LPCWSTR name, const BYTE* packet, DWORD size) {
    std::lock_guard lock(countsMutex);
    for (Session* session : sessions) {
        if (session->adapterName == name) {
            std::lock_guard ringLock(session->mu);
            session->ring.emplace_back(packet, packet + size);
            session->queuedBytes += size;
            ::SetEvent(session->readEvent);
            return TRUE;
        }
    }
    return FALSE;
}

__declspec(dllexport) DWORD WINAPI FakeWintunTakeSent(LPCWSTR name, BYTE* buffer, DWORD capacity) {
    std::lock_guard lock(countsMutex);
    for (Session* session : sessions) {
        if (session->adapterName == name) {
            std::lock_guard ringLock(session->mu);
            if (session->held.empty()) {
                return 0;
            }
            std::vector<BYTE> packet = std::move(session->held.front());
            session->held.pop_front();
            if (packet.size() > capacity) {
                return 0;
            }
            std::copy(packet.begin(), packet.end(), buffer);
            return static_cast<DWORD>(packet.size());
        }
    }
    return 0;
}

}  // extern "C"
