// Stands in for wintun.dll in tests, with the same exports. Adapters live in memory; a session's ring
// hands back to WintunReceivePacket every packet given to WintunSendPacket, as if the system answered
// each packet with itself. Adapter names starting with "Refused" cannot be created (access denied).
// Sessions of adapters named "Held..." keep what is sent instead, for FakeWintunTakeSent, and take
// the system's packets from FakeWintunInject.
// With QUINTAREL_STACK_ADDRESS ("a.b.c.d:port") set, every session's ring is joined over UDP instead to
// the process at that address, which plays the system's IP stack for a whole program under test: each
// packet sent goes to it as one datagram, each datagram from it is a packet from the system, and each
// session starts with an empty datagram, which tells that process where the ring is.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr DWORD kMinRingCapacity = 0x20000;
constexpr DWORD kMaxRingCapacity = 0x4000000;
constexpr int kMaxPacket = 0xFFFF;
// How long the thread reading the stack's datagrams waits at a time before it looks whether its
// session ends.
constexpr DWORD kStackSliceMs = 100;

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
    SOCKET stack = INVALID_SOCKET;                 // joined to the stack process, when there is one
    std::atomic<bool> ending{false};
    std::thread stackReader;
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

// A packet from the system into the session's ring.
void deliver(Session* session, const BYTE* packet, DWORD size) {
    std::lock_guard ringLock(session->mu);
    session->ring.emplace_back(packet, packet + size);
    session->queuedBytes += size;
    ::SetEvent(session->readEvent);
}

// `text` read as an IPv4 address and a port; false when it is not one.
bool stackAddress(const std::string& text, sockaddr_in& address) {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) {
        return false;
    }
    address = {};
    address.sin_family = AF_INET;
    address.sin_port = ::htons(static_cast<u_short>(std::atoi(text.c_str() + colon + 1)));
    return ::inet_pton(AF_INET, text.substr(0, colon).c_str(), &address.sin_addr) == 1;
}

void readStack(Session* session) {
    std::vector<BYTE> buffer(kMaxPacket);
    while (!session->ending) {
        int size = ::recv(session->stack, reinterpret_cast<char*>(buffer.data()), kMaxPacket, 0);
        if (size > 0) {  // else the time slice ended, or a datagram was refused: look again
            deliver(session, buffer.data(), static_cast<DWORD>(size));
        }
    }
}

// Joins the session's ring to the stack process at `address`; the system's error when it cannot.
DWORD joinStack(Session* session, const char* address) {
    sockaddr_in stack;
    WSADATA data;
    if (!stackAddress(address, stack)) {
        return ERROR_INVALID_PARAMETER;
    }
    if (int error = ::WSAStartup(MAKEWORD(2, 2), &data); error != 0) {
        return static_cast<DWORD>(error);
    }
    session->stack = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (session->stack == INVALID_SOCKET) {
        auto error = static_cast<DWORD>(::WSAGetLastError());
        ::WSACleanup();
        return error;
    }
    DWORD slice = kStackSliceMs;
    const char* sliceOption = reinterpret_cast<const char*>(&slice);
    if (::setsockopt(session->stack, SOL_SOCKET, SO_RCVTIMEO, sliceOption, sizeof slice) != 0 ||
        ::connect(session->stack, reinterpret_cast<const sockaddr*>(&stack), sizeof stack) != 0 ||
        ::send(session->stack, "", 0, 0) != 0) {
        return static_cast<DWORD>(::WSAGetLastError());
    }
    session->stackReader = std::thread(readStack, session);
    return ERROR_SUCCESS;
}

void leaveStack(Session* session) {
    if (session->stack == INVALID_SOCKET) {
        return;
    }
    session->ending = true;
    if (session->stackReader.joinable()) {
        session->stackReader.join();
    }
    ::closesocket(session->stack);
    ::WSACleanup();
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
    if (const char* stack = std::getenv("QUINTAREL_STACK_ADDRESS"); stack != nullptr) {
        if (DWORD error = joinStack(session, stack); error != ERROR_SUCCESS) {
            leaveStack(session);
            ::CloseHandle(session->readEvent);
            delete session;
            ::SetLastError(error);
            return nullptr;
        }
    }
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
    leaveStack(session);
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
        if (session->stack != INVALID_SOCKET) {
            // A datagram the stack refuses is a packet the system dropped, as a real stack may.
            session->queuedBytes -= it->size();
            ::send(session->stack, reinterpret_cast<const char*>(it->data()), static_cast<int>(it->size()), 0);
        } else if (session->holdsSent) {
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
            deliver(session, packet, size);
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
