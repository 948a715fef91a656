/*
 * Carries open sockets across a restart by leaving them in systemd's descriptor store. keep hands
 * them over under a name; in the next process fromServiceManager collects what systemd passed on,
 * and take gives out those of one name if they are bound where the caller wants them. A descriptor
 * belongs to the KeptSockets until it is taken, and the destructor closes those nobody took.
 */
#include "coordinator/kept_sockets.h"

#include "common/logger.h"
#include "common/platform/socket_address.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <utility>

namespace quintarel::coordinator {

namespace {

// Whether `fd` is a socket of `kind` bound to `where`, listening when it is a stream.
bool boundAs(int fd, SocketKind kind, const Endpoint& where) {
    const int type = kind == SocketKind::Stream ? SOCK_STREAM : SOCK_DGRAM;
    const int family = where.address.v6 ? AF_INET6 : AF_INET;
    // Only a stream is asked to be listening; -1 skips that test for datagram sockets. An error,
    // which is negative, counts as no match.
    if (sd_is_socket(fd, family, type, kind == SocketKind::Stream ? 1 : -1) <= 0) {
        return false;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        return false;
    }
    const Endpoint local = endpointOf(bound);
    // A wanted port of 0 accepts whichever port the socket holds.
    return local.address == where.address && (where.port == 0 || local.port == where.port);
}

}  // namespace

KeptSockets KeptSockets::fromServiceManager() {
    KeptSockets kept;
    char** names = nullptr;
    // Clears LISTEN_FDS and its companions, so that nothing this process starts takes them for its own.
    const int count = sd_listen_fds_with_names(1, &names);
    for (int i = 0; i < count; ++i) {
        const int fd = SD_LISTEN_FDS_START + i;
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        kept.sockets_.emplace(names != nullptr && names[i] != nullptr ? names[i] : "", fd);
    }
    if (names != nullptr) {
        for (int i = 0; i < count; ++i) {
            std::free(names[i]);
        }
        std::free(names);
    }
    if (count < 0) {
        logf("[WARN] No se pudieron leer los sockets conservados por systemd: {}", std::strerror(-count));
    }
    return kept;
}

// Empties the source, so that its destructor does not close descriptors now held here.
KeptSockets::KeptSockets(KeptSockets&& other) noexcept : sockets_(std::exchange(other.sockets_, {})) {}

KeptSockets::~KeptSockets() {
    for (const auto& [name, fd] : sockets_) {
        ::close(fd);
    }
}

// All or nothing: a single socket that does not match makes the whole group be closed, and the
// caller gets an empty list.
std::vector<SocketHandle> KeptSockets::take(std::string_view name, SocketKind kind, const Endpoint& where) {
    auto [first, last] = sockets_.equal_range(name);
    std::vector<SocketHandle> taken;
    bool usable = first != last;
    for (auto it = first; it != last; ++it) {
        taken.push_back(it->second);
        usable = usable && boundAs(it->second, kind, where);
    }
    // Left in the map, these descriptors would be closed by the destructor while the caller uses
    // them.
    sockets_.erase(first, last);
    if (usable || taken.empty()) {
        return taken;
    }
    logf("[WARN] Los sockets «{}» conservados de la ejecución anterior no están en {}; se abren otros",
         std::string(name), formatEndpoint(where));
    // Without this systemd would hand the same rejected sockets back at the next start.
    const std::string forget = "FDSTOREREMOVE=1\nFDNAME=" + std::string(name);
    sd_notify(0, forget.c_str());
    for (const SocketHandle fd : taken) {
        ::close(fd);
    }
    return {};
}

Status KeptSockets::keep(std::string_view name, std::span<const SocketHandle> sockets) {
    const std::string message = "FDSTORE=1\nFDNAME=" + std::string(name);
    const int sent =
        sd_pid_notify_with_fds(0, 0, message.c_str(), sockets.data(), static_cast<unsigned>(sockets.size()));
    // Zero, returned when there is no service manager to notify, passes as success.
    if (sent < 0) {
        return fail(std::string("FDSTORE: ") + std::strerror(-sent));
    }
    return {};
}

void KeptSockets::notifyReady() {
    sd_notify(0, "READY=1");
}

void KeptSockets::notifyStopping() {
    sd_notify(0, "STOPPING=1");
}

}  // namespace quintarel::coordinator
