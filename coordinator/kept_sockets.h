#pragma once

#include "common/net/endpoint.h"
#include "common/platform/tcp_socket.h"
#include "common/result.h"

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quintarel::coordinator {

enum class SocketKind { Stream, Datagram };

// Sockets that outlive one run of the service. A service manager that keeps them (systemd's
// file-descriptor store) hands them to the next start, so that during a restart datagrams and
// connections wait in them instead of being refused. Without one there is nothing to take, keeping
// does nothing, and every start binds its own sockets.
class KeptSockets {
public:
    // What the service manager handed this process at its start, if anything; only the first call of
    // a process finds them.
    static KeptSockets fromServiceManager();

    KeptSockets() = default;
    // Closes the sockets nobody took.
    ~KeptSockets();
    KeptSockets(KeptSockets&& other) noexcept;
    KeptSockets& operator=(KeptSockets&&) = delete;
    KeptSockets(const KeptSockets&) = delete;
    KeptSockets& operator=(const KeptSockets&) = delete;

    // The sockets kept under `name`, the caller's from then on, when each is a `kind` socket bound to
    // `where` (port 0: any port). Otherwise none, and those are closed and dropped from the store:
    // the service now runs on another address.
    std::vector<SocketHandle> take(std::string_view name, SocketKind kind, const Endpoint& where);

    // Asks the service manager to keep copies of `sockets` under `name` for the next start; the
    // caller keeps its own.
    static Status keep(std::string_view name, std::span<const SocketHandle> sockets);

    // Tells the service manager that the service is serving, or that it is stopping.
    static void notifyReady();
    static void notifyStopping();

private:
    std::multimap<std::string, SocketHandle, std::less<>> sockets_;
};

}  // namespace quintarel::coordinator
