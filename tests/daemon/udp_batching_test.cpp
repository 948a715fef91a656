// What the Linux UDP send decides by itself: runs of datagrams for one segmented send, and what a
// failed sendmmsg means.
#include "daemon/platform/linux/udp_batching.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace quintarel::daemon::linux_backend {
namespace {

using wireguard::Datagram;

// Datagrams of the given sizes, to "b" where the letter is 'b' and to "a" otherwise.
std::vector<Datagram> datagrams(const std::vector<std::pair<char, std::size_t>>& shape) {
    const Endpoint a = *parseEndpoint("192.0.2.1:51820");
    const Endpoint b = *parseEndpoint("192.0.2.2:51820");
    std::vector<Datagram> result;
    for (auto [to, size] : shape) {
        // The contents stay zero, since the cases differ only in destination and size.
        result.push_back({to == 'b' ? b : a, std::vector<std::uint8_t>(size, 0)});
    }
    return result;
}

TEST(UdpBatching, ARunSharesDestinationAndSizeAndMayEndShorter) {
    struct Case {
        const char* name;
        std::vector<std::pair<char, std::size_t>> shape;
        // How many datagrams, counted from the front, may go out as one segmented send.
        std::size_t run;
    };
    // Each list reaches a different limit first. 80 datagrams of 100 bytes are only 8000 bytes, so
    // the segment count ends the run; 80 of 1400 are 112000 bytes, so the byte limit does, and the
    // integer division in the expected value rounds down to whole datagrams.
    const std::vector<std::pair<char, std::size_t>> full(80, {'a', 100});
    const std::vector<std::pair<char, std::size_t>> large(80, {'a', 1400});
    // The kernel cuts a segmented buffer at one fixed size, so only the last piece may be shorter.
    // Sizes 100, 60, 100 therefore give 2: the 60 joins and closes the run. Sizes 100, 101 give 1,
    // as the second would not fit in a segment.
    const std::vector<Case> cases = {
        {"one", {{'a', 100}}, 1},
        {"same size", {{'a', 100}, {'a', 100}, {'a', 100}}, 3},
        {"another destination ends it", {{'a', 100}, {'a', 100}, {'b', 100}}, 2},
        {"a larger one ends it", {{'a', 100}, {'a', 101}}, 1},
        {"a shorter one is its last", {{'a', 100}, {'a', 60}, {'a', 100}}, 2},
        {"segments at most", full, kMaxSegments},
        {"bytes at most", large, kMaxGsoBytes / 1400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto batch = datagrams(c.shape);
        // These point into batch, which must stay alive and unchanged until segmentRun returns.
        std::vector<const Datagram*> pointers;
        for (const Datagram& d : batch) {
            pointers.push_back(&d);
        }
        EXPECT_EQ(segmentRun(pointers), c.run);
    }
}

TEST(UdpBatching, AFailedSendDropsRetriesStopsSegmentingOrFails) {
    struct Case {
        int code;
        // Whether the message that failed was a segmented one, which changes the meaning of some
        // codes.
        bool firstSegmented;
        SendFailure expected;
    };
    // EIO, EINVAL and EOPNOTSUPP on a segmented send are put down to segmentation, which is then
    // given up. Unsegmented, EINVAL costs just the first datagram and the other two are fatal.
    // Unreachable, refused or oversized destinations drop the first datagram so that the rest can
    // still go, while EBADF and ENOTSOCK mean that the socket itself is unusable.
    const std::vector<Case> cases = {
        {EINTR, true, SendFailure::Retry},
        {EINTR, false, SendFailure::Retry},
        {EIO, true, SendFailure::StopSegmenting},
        {EINVAL, true, SendFailure::StopSegmenting},
        {EOPNOTSUPP, true, SendFailure::StopSegmenting},
        {EINVAL, false, SendFailure::DropFirst},
        {EIO, false, SendFailure::Fatal},
        {EOPNOTSUPP, false, SendFailure::Fatal},
        {ENETUNREACH, true, SendFailure::DropFirst},
        {EHOSTUNREACH, false, SendFailure::DropFirst},
        {EADDRNOTAVAIL, false, SendFailure::DropFirst},
        {EPERM, false, SendFailure::DropFirst},
        {EACCES, false, SendFailure::DropFirst},
        {EMSGSIZE, false, SendFailure::DropFirst},
        {ENOBUFS, false, SendFailure::DropFirst},
        {ECONNREFUSED, false, SendFailure::DropFirst},
        {EAFNOSUPPORT, false, SendFailure::DropFirst},
        {EAGAIN, false, SendFailure::DropFirst},
        {EBADF, false, SendFailure::Fatal},
        {ENOTSOCK, true, SendFailure::Fatal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + (c.firstSegmented ? " segmented" : ""));
        EXPECT_EQ(sendFailure(c.code, c.firstSegmented), c.expected);
    }
}

}  // namespace
}  // namespace quintarel::daemon::linux_backend
