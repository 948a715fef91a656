#include "daemon/platform/linux/udp_batching.h"

#include <cerrno>

namespace quintarel::daemon::linux_backend {
namespace {

// Errors of one datagram that leave the socket usable.
bool perDatagramError(int code) {
    return code == ENETUNREACH || code == EHOSTUNREACH || code == EADDRNOTAVAIL || code == EPERM ||
           code == EACCES || code == EINVAL || code == EMSGSIZE || code == ENOBUFS || code == ECONNREFUSED ||
           code == EAFNOSUPPORT || code == EAGAIN;
}

}  // namespace

std::size_t segmentRun(std::span<const wireguard::Datagram* const> datagrams) {
    const wireguard::Datagram& first = *datagrams[0];
    std::size_t size = first.bytes.size();
    std::size_t count = 1;
    std::size_t total = size;
    while (count < datagrams.size() && count < kMaxSegments) {
        const wireguard::Datagram& next = *datagrams[count];
        if (next.destination != first.destination || next.bytes.size() > size ||
            total + next.bytes.size() > kMaxGsoBytes) {
            break;
        }
        total += next.bytes.size();
        ++count;
        if (next.bytes.size() < size) {
            break;
        }
    }
    return count;
}

SendFailure sendFailure(int code, bool firstSegmented) {
    if (code == EINTR) {
        return SendFailure::Retry;
    }
    // EIO from a device that cannot segment; EINVAL or EOPNOTSUPP from a system that refuses UDP_SEGMENT.
    if (firstSegmented && (code == EIO || code == EINVAL || code == EOPNOTSUPP)) {
        return SendFailure::StopSegmenting;
    }
    return perDatagramError(code) ? SendFailure::DropFirst : SendFailure::Fatal;
}

}  // namespace quintarel::daemon::linux_backend
