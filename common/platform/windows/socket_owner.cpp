// The system's table of TCP connections with the process that owns each end: the client's end of a
// loopback connection names its process, and the process its session. A signed-in user works in a
// session of their own, so connections are counted per session (services share session 0).
#include "common/platform/socket_owner.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// After the socket headers, which it needs.
#include <iphlpapi.h>

#include <cstring>
#include <vector>

namespace quintarel {
namespace {

using ExtendedTcpTable = decltype(&::GetExtendedTcpTable);

// iphlpapi.dll is not one of the DLLs that Windows always takes from its own folder: imported, it would
// be looked for first beside the program, and the daemon runs from a folder before "install" has
// checked who may write to it. Loaded from the system's folder only, for one lookup.
class IpHelper {
public:
    IpHelper() : module_(::LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {}
    ~IpHelper() {
        if (module_ != nullptr) {
            ::FreeLibrary(module_);
        }
    }
    IpHelper(const IpHelper&) = delete;
    IpHelper& operator=(const IpHelper&) = delete;

    ExtendedTcpTable extendedTcpTable() const {
        return module_ == nullptr ? nullptr
                                  : reinterpret_cast<ExtendedTcpTable>(
                                        reinterpret_cast<void (*)()>(::GetProcAddress(module_, "GetExtendedTcpTable")));
    }

private:
    HMODULE module_;
};

// The whole table of one family; it may grow between the size query and the read.
std::vector<unsigned char> tcpTable(ULONG family) {
    std::vector<unsigned char> table;
    const IpHelper helper;
    const ExtendedTcpTable getTable = helper.extendedTcpTable();
    if (getTable == nullptr) {
        return table;
    }
    DWORD size = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const DWORD result =
            getTable(table.empty() ? nullptr : table.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
        if (result == NO_ERROR) {
            return table;
        }
        if (result != ERROR_INSUFFICIENT_BUFFER) {
            break;
        }
        table.assign(size, 0);
    }
    return {};
}

// Ports in the table are in network order in the low 16 bits, as in a socket address.
std::optional<DWORD> owningProcess(const sockaddr* peer, const sockaddr* local) {
    if (peer->sa_family == AF_INET) {
        const auto* own = reinterpret_cast<const sockaddr_in*>(peer);
        const auto* server = reinterpret_cast<const sockaddr_in*>(local);
        const std::vector<unsigned char> bytes = tcpTable(AF_INET);
        if (bytes.empty()) {
            return std::nullopt;
        }
        const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(bytes.data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const MIB_TCPROW_OWNER_PID& row = table->table[i];
            if (row.dwLocalAddr == own->sin_addr.s_addr && row.dwLocalPort == own->sin_port &&
                row.dwRemoteAddr == server->sin_addr.s_addr && row.dwRemotePort == server->sin_port) {
                return row.dwOwningPid;
            }
        }
        return std::nullopt;
    }
    const auto* own = reinterpret_cast<const sockaddr_in6*>(peer);
    const auto* server = reinterpret_cast<const sockaddr_in6*>(local);
    const std::vector<unsigned char> bytes = tcpTable(AF_INET6);
    if (bytes.empty()) {
        return std::nullopt;
    }
    const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(bytes.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
        if (std::memcmp(row.ucLocalAddr, &own->sin6_addr, 16) == 0 && row.dwLocalPort == own->sin6_port &&
            std::memcmp(row.ucRemoteAddr, &server->sin6_addr, 16) == 0 && row.dwRemotePort == server->sin6_port) {
            return row.dwOwningPid;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> localConnectionOwner(const sockaddr* peer, const sockaddr* local) {
    if (peer == nullptr || local == nullptr || peer->sa_family != local->sa_family ||
        (peer->sa_family != AF_INET && peer->sa_family != AF_INET6)) {
        return std::nullopt;
    }
    const std::optional<DWORD> process = owningProcess(peer, local);
    DWORD session = 0;
    // Process 0 is the system's idle process, which owns no connection: the table could not tell.
    if (!process || *process == 0 || ::ProcessIdToSessionId(*process, &session) == 0) {
        return std::nullopt;
    }
    return session;
}

}  // namespace quintarel
