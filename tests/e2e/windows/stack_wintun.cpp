// Stands in for wintun.dll for a Windows member under wine: the adapter's ring is joined over loopback
// UDP to a process that plays the system's IP stack, at the address that QUINTAREL_STACK_ADDRESS holds
// ("a.b.c.d:port"). Every packet given to WintunSendPacket goes to that process as one datagram, and
// every datagram from it is a packet for WintunReceivePacket. Each session starts with an empty
// datagram, which tells that process where the ring is.
#include <winsock2.h>
#include <ws2tcpip.h>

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
// How long the receiving thread waits at a time before it looks whether the session ends.
constexpr DWORD kReceiveSliceMs = 100;

struct Adapter {
    std::wstring name;
};

struct Session {
    SOCKET socket = INVALID_SOCKET;
    HANDLE readEvent = nullptr;
    std::atomic<bool> ending{false};
    std::thread receiver;
    std::mutex mu;
    std::deque<std::vector<BYTE>> ring;      // from the stack, not yet received
    std::list<std::vector<BYTE>> received;   // received, not yet released
    std::list<std::vector<BYTE>> allocated;  // allocated for sending, not yet sent
};

template <typename List>
typename List::iterator find(List& list, const BYTE* packet) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->data() == packet) {
            return it;
        }
    }
    return list.end();
}

// The stack's address from the environment; false when it is unset or not an IPv4 address and port.
bool stackAddress(sockaddr_in& address) {
    const char* text = std::getenv("QUINTAREL_STACK_ADDRESS");
    if (text == nullptr) {
        return false;
    }
    std::string value(text);
    auto colon = value.rfind(':');
    if (colon == std::string::npos) {
        return false;
    }
    address = {};
    address.sin_family = AF_INET;
    address.sin_port = ::htons(static_cast<u_short>(std::atoi(value.c_str() + colon + 1)));
    return ::inet_pton(AF_INET, value.substr(0, colon).c_str(), &address.sin_addr) == 1;
}

void receive(Session* session) {
    std::vector<BYTE> buffer(kMaxPacket);
    while (!session->ending) {
        int size = ::recv(session->socket, reinterpret_cast<char*>(buffer.data()), kMaxPacket, 0);
        if (size <= 0) {
            continue;  // the time slice ended, or a datagram was refused: look again
        }
        std::lock_guard lock(session->mu);
        session->ring.emplace_back(buffer.begin(), buffer.begin() + size);
        ::SetEvent(session->readEvent);
    }
}

}  // namespace

extern "C" {

__declspec(dllexport) Adapter* WINAPI WintunCreateAdapter(LPCWSTR name, LPCWSTR, const GUID*) {
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        return nullptr;
    }
    return new Adapter{name};
}

__declspec(dllexport) void WINAPI WintunCloseAdapter(Adapter* adapter) {
    delete adapter;
    ::WSACleanup();
}

__declspec(dllexport) Session* WINAPI WintunStartSession(Adapter*, DWORD capacity) {
    sockaddr_in stack;
    if (capacity < kMinRingCapacity || capacity > kMaxRingCapacity || (capacity & (capacity - 1)) != 0 ||
        !stackAddress(stack)) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    SOCKET socket = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    DWORD slice = kReceiveSliceMs;
    if (socket == INVALID_SOCKET ||
        ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&slice), sizeof slice) != 0 ||
        ::connect(socket, reinterpret_cast<const sockaddr*>(&stack), sizeof stack) != 0 ||
        ::send(socket, "", 0, 0) != 0) {
        DWORD error = static_cast<DWORD>(::WSAGetLastError());
        if (socket != INVALID_SOCKET) {
            ::closesocket(socket);
        }
        ::SetLastError(error);
        return nullptr;
    }
    auto* session = new Session;
    session->socket = socket;
    session->readEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    session->receiver = std::thread(receive, session);
    return session;
}

__declspec(dllexport) void WINAPI WintunEndSession(Session* session) {
    session->ending = true;
    session->receiver.join();
    ::closesocket(session->socket);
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
    session->allocated.emplace_back(size);
    return session->allocated.back().data();
}

__declspec(dllexport) void WINAPI WintunSendPacket(Session* session, const BYTE* packet) {
    std::lock_guard lock(session->mu);
    if (auto it = find(session->allocated, packet); it != session->allocated.end()) {
        // A datagram the stack refuses is a packet the system dropped, as a real stack may.
        ::send(session->socket, reinterpret_cast<const char*>(it->data()), static_cast<int>(it->size()), 0);
        session->allocated.erase(it);
    }
}

}  // extern "C"
