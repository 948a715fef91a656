// The owner of a connection through socket diagnostics over netlink.
#include "common/platform/socket_owner.h"
#include "tests/common/loopback_connection.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quintarel {
namespace {

using testing::LoopbackConnection;

// Any local process may send to a netlink socket: an answer it forged, there before the kernel's,
// must not name the connection's owner (its user would count as another, or escape its share).
TEST(SocketOwner, AnAnswerFromAnotherProcessIsNotTakenForTheKernels) {
    LoopbackConnection connection;
    const int netlink = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    ASSERT_GE(netlink, 0);
    sockaddr_nl own{};
    own.nl_family = AF_NETLINK;
    ASSERT_EQ(::bind(netlink, reinterpret_cast<sockaddr*>(&own), sizeof own), 0);
    socklen_t length = sizeof own;
    ASSERT_EQ(::getsockname(netlink, reinterpret_cast<sockaddr*>(&own), &length), 0);

    const int forger = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    ASSERT_GE(forger, 0);
    struct {
        nlmsghdr header;
        inet_diag_msg answer;
    } forged{};
    forged.header.nlmsg_len = sizeof forged;
    forged.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    forged.answer.idiag_family = AF_INET;
    forged.answer.idiag_uid = 4242;
    ASSERT_EQ(::sendto(forger, &forged, sizeof forged, 0, reinterpret_cast<sockaddr*>(&own), sizeof own),
              static_cast<ssize_t>(sizeof forged));

    EXPECT_EQ(localConnectionOwner(netlink, connection.peer(), connection.local()),
              std::optional<std::uint32_t>(::geteuid()));
    // Connected to the kernel, the socket takes nothing more from the forger.
    EXPECT_LT(::sendto(forger, &forged, sizeof forged, 0, reinterpret_cast<sockaddr*>(&own), sizeof own), 0);
    ::close(forger);
    ::close(netlink);
}

}  // namespace
}  // namespace quintarel
