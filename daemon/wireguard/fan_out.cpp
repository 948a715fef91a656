#include "daemon/wireguard/fan_out.h"

#include <fmt/format.h>

namespace quintarel::wireguard {

bool reachesEveryPeer(const IpAddress& destination, const IpAddress& lanBroadcast) {
    if (destination.v6) {
        return false;
    }
    const auto& b = destination.bytes;
    bool multicast = (b[0] & 0xf0) == 0xe0;
    bool limitedBroadcast = b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255;
    return multicast || limitedBroadcast || destination == lanBroadcast;
}

FanOut::FanOut(FanOutOptions options)
    : options_(std::move(options)), bucket_(options_.perSecond, options_.burst) {}

bool FanOut::admit(Instant now, std::optional<std::string>& logLine) {
    if (bucket_.take(now)) {
        ++sent_;
        return true;
    }
    ++dropped_;
    ++droppedSinceReport_;
    if (!nextReport_) {
        nextReport_ = now + options_.reportInterval;
        logLine = fmt::format("Broadcast and multicast over the limit of {} packets a second (burst {}): "
                              "dropping the excess",
                              options_.perSecond, options_.burst);
    }
    return false;
}

std::optional<std::string> FanOut::report(Instant now) {
    if (!nextReport_ || now < *nextReport_) {
        return std::nullopt;
    }
    if (droppedSinceReport_ == 0) {
        nextReport_.reset();
        return std::nullopt;
    }
    auto line = fmt::format("Broadcast and multicast: {} packets dropped over the limit in the last {} s "
                            "({} dropped, {} sent to the peers since the start)",
                            droppedSinceReport_, options_.reportInterval.count(), dropped_, sent_);
    droppedSinceReport_ = 0;
    nextReport_ = now + options_.reportInterval;
    return line;
}

}  // namespace quintarel::wireguard
