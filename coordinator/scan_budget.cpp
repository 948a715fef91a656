/*
 * Decides whether a scan may run, charging one token per check to the member's own share or, when
 * that refuses, to both its room's draw and the common bucket.
 */
#include "coordinator/scan_budget.h"

namespace quintarel::coordinator {

ScanBudget::ScanBudget(const RoomLimits& limits)
    : share_(TokenRate::perSecond(limits.scanChecksPerSecondPerMember, limits.scanCheckBurstPerMember)),
      roomDraw_(TokenRate::perSecond(limits.scanChecksPerSecondPerRoom, limits.scanCheckBurstPerRoom)),
      common_(TokenRate::perSecond(limits.scanChecksPerSecond, limits.scanCheckBurst)) {}

TokenBucket ScanBudget::memberShare() const {
    return TokenBucket(share_);
}

TokenBucket ScanBudget::roomDraw() const {
    return TokenBucket(roomDraw_);
}

bool ScanBudget::take(TokenBucket& share, TokenBucket& roomDraw, std::size_t checks, Instant now) {
    const auto tokens = static_cast<double>(checks);
    if (share.take(tokens, now)) {
        return true;
    }
    // Asked before the common bucket, so a room that has spent its draw takes nothing from what
    // other rooms share.
    if (!roomDraw.take(tokens, now)) {
        return false;
    }
    if (common_.take(tokens, now)) {
        return true;
    }
    // Nothing ran: the room's draw is given back.
    roomDraw.add(tokens, now);
    return false;
}

}  // namespace quintarel::coordinator
