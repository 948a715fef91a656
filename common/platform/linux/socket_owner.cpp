// Socket diagnostics over netlink (NETLINK_SOCK_DIAG): an exact lookup of one TCP socket by its four
// addresses and ports, whose answer carries the socket's owner. Works on loopback connections, where
// both ends live in this network namespace.
#include "common/platform/socket_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quintarel {
namespace {

// Fills one side of the socket id; false when the family is not the one asked for.
bool fill(const sockaddr* address, int family, __be16& port, __be32 (&words)[4]) {
    if (address == nullptr || address->sa_family != family) {
        return false;
    }
    if (family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        port = in->sin_port;
        std::memcpy(&words[0], &in->sin_addr, sizeof in->sin_addr);
    } else {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        port = in6->sin6_port;
        std::memcpy(&words[0], &in6->sin6_addr, sizeof in6->sin6_addr);
    }
    return true;
}

class NetlinkSocket {
public:
    NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
    ~NetlinkSocket() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::optional<std::uint32_t> localConnectionOwner(const sockaddr* peer, const sockaddr* local) {
    NetlinkSocket netlink;
    if (netlink.fd() < 0) {
        return std::nullopt;
    }
    return localConnectionOwner(netlink.fd(), peer, local);
}

std::optional<std::uint32_t> localConnectionOwner(int netlink, const sockaddr* peer, const sockaddr* local) {
    if (peer == nullptr || (peer->sa_family != AF_INET && peer->sa_family != AF_INET6)) {
        return std::nullopt;
    }
    const int family = peer->sa_family;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = static_cast<__u8>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    // The client's socket: its own side is the peer we see, its remote side is our listener.
    if (!fill(peer, family, message.request.id.idiag_sport, message.request.id.idiag_src) ||
        !fill(local, family, message.request.id.idiag_dport, message.request.id.idiag_dst)) {
        return std::nullopt;
    }

    // Any local process may send to a netlink socket: connected to the kernel, the socket takes no
    // more of their messages, and those that came before are told apart by their sender below. A
    // forged answer would count a user's connections as another's. The time limit bounds the wait
    // should the kernel's answer have been dropped for a full queue.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    const timeval limit{1, 0};
    if (::connect(netlink, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) != 0 ||
        ::setsockopt(netlink, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
        ::send(netlink, &message, sizeof message, 0) != static_cast<ssize_t>(sizeof message)) {
        return std::nullopt;
    }
    alignas(nlmsghdr) char buffer[8192];
    ssize_t received = 0;
    for (;;) {
        sockaddr_nl sender{};
        socklen_t senderLength = sizeof sender;
        received = ::recvfrom(netlink, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &senderLength);
        if (received < 0 && errno == EINTR) {
            continue;
        }
        if (received <= 0) {
            return std::nullopt;
        }
        if (senderLength >= sizeof sender && sender.nl_pid == 0) {
            break;
        }
    }
    // One answer: the socket, or an error message when there is none.
    const auto* reply = reinterpret_cast<const nlmsghdr*>(buffer);
    const auto size = static_cast<std::size_t>(received);
    if (size < sizeof(nlmsghdr) || reply->nlmsg_len > size || reply->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return std::nullopt;
    }
    return static_cast<const inet_diag_msg*>(NLMSG_DATA(reply))->idiag_uid;
}

}  // namespace quintarel
