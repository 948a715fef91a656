#pragma once

#include "daemon/wireguard/engine.h"

#include <cstddef>
#include <span>

// What LinuxPacketIo's UDP send decides without the system: which datagrams go out in one segmented
// send, and what a failed sendmmsg means for the batch.
namespace quintarel::daemon::linux_backend {

// The kernel's limits on one UDP GSO send: segments, and bytes of payload.
inline constexpr std::size_t kMaxSegments = 64;
inline constexpr std::size_t kMaxGsoBytes = 65000;

// How many datagrams from the start of `datagrams` (not empty) one UDP GSO send can carry: the same
// destination, the same size but for a shorter last one, within the kernel's limits.
std::size_t segmentRun(std::span<const wireguard::Datagram* const> datagrams);

enum class SendFailure {
    // Interrupted: the same messages again.
    Retry,
    // A device that cannot segment: segmentation off for good, and the same datagrams one by one.
    StopSegmenting,
    // An error of the first message's datagrams that leaves the socket usable (no route, a full
    // buffer, a refused address): they are dropped, as UDP may, and the rest goes on.
    DropFirst,
    // The socket is broken.
    Fatal,
};

// What sendmmsg failing with `code` means; `firstSegmented` tells whether its first message carried
// more than one datagram.
SendFailure sendFailure(int code, bool firstSegmented);

}  // namespace quintarel::daemon::linux_backend
