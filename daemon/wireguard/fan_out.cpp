#include "daemon/wireguard/fan_out.h"

#include <fmt/format.h>

#include <algorithm>

namespace quintarel::wireguard {

namespace {

// A limit of zero would shut broadcasts out for good: the least it allows is one.
std::size_t atLeastOne(std::size_t n) {
    return std::max<std::size_t>(n, 1);
}

}  // namespace

bool reachesEveryPeer(const IpAddress& destination, const IpAddress& lanBroadcast) {
    if (destination.v6) {
        return false;
    }
    const auto& b = destination.bytes;
    // The top four bits select 224 to 239: 239 is 0xef and masks to 0xe0, while 240 masks to 0xf0
    // and does not match.
    bool multicast = (b[0] & 0xf0) == 0xe0;
    bool limitedBroadcast = b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255;
    return multicast || limitedBroadcast || destination == lanBroadcast;
}

FanOut::FanOut(FanOutOptions options)
    : options_(std::move(options)),
      bucket_(TokenRate::perSecond(static_cast<double>(atLeastOne(options_.perSecond)),
                                   static_cast<double>(atLeastOne(options_.burst)))) {}

// With a 60 s interval, a drop at 0 s returns true and arms the summary; drops at 10 s and 20 s
// are only counted, and the summary at 60 s reports all three.
bool FanOut::count(Drops& drops, Instant now) {
    ++drops.total;
    ++drops.sinceReport;
    if (drops.nextReport) {
        return false;
    }
    drops.nextReport = now + options_.reportInterval;
    return true;
}

bool FanOut::due(Drops& drops, Instant now) {
    if (!drops.nextReport || now < *drops.nextReport) {
        return false;
    }
    // No drops for a whole interval: disarming makes the next drop count as a first one again.
    // This relies on report() zeroing sinceReport after each summary.
    if (drops.sinceReport == 0) {
        drops.nextReport.reset();
        return false;
    }
    drops.nextReport = now + options_.reportInterval;
    return true;
}

bool FanOut::admit(Instant now, std::optional<std::string>& logLine) {
    if (bucket_.take(now)) {
        ++sent_;
        return true;
    }
    if (count(sending_, now)) {
        logLine = fmt::format("Broadcast and multicast over the limit of {} packets a second (burst {}): "
                              "dropping the excess",
                              options_.perSecond, options_.burst);
    }
    return false;
}

bool FanOut::admitFrom(std::optional<TokenBucket>& peerBucket, Instant now, std::optional<std::string>& logLine) {
    if (!peerBucket) {
        peerBucket.emplace(TokenRate::perSecond(static_cast<double>(atLeastOne(options_.peerPerSecond)),
                                                static_cast<double>(atLeastOne(options_.peerBurst))));
    }
    if (peerBucket->take(now)) {
        return true;
    }
    if (count(receiving_, now)) {
        logLine = fmt::format("broadcast and multicast over the limit of {} packets a second (burst {}) that "
                              "one peer may deliver: dropping the excess",
                              options_.peerPerSecond, options_.peerBurst);
    }
    return false;
}

std::vector<std::string> FanOut::report(Instant now) {
    std::vector<std::string> lines;
    if (due(sending_, now)) {
        lines.push_back(fmt::format("Broadcast and multicast: {} packets dropped over the limit in the last {} s "
                                    "({} dropped, {} sent to the peers since the start)",
                                    sending_.sinceReport, options_.reportInterval.count(), sending_.total, sent_));
        sending_.sinceReport = 0;
    }
    if (due(receiving_, now)) {
        lines.push_back(fmt::format("Broadcast and multicast from the peers: {} packets dropped over the limit of "
                                    "one peer in the last {} s ({} dropped since the start)",
                                    receiving_.sinceReport, options_.reportInterval.count(), receiving_.total));
        receiving_.sinceReport = 0;
    }
    return lines;
}

std::optional<Instant> FanOut::nextReport() const {
    // Both must be set before comparing: an empty optional orders below every value, so a plain
    // minimum would hide the armed one.
    if (sending_.nextReport && receiving_.nextReport) {
        return std::min(*sending_.nextReport, *receiving_.nextReport);
    }
    return sending_.nextReport ? sending_.nextReport : receiving_.nextReport;
}

}  // namespace quintarel::wireguard
