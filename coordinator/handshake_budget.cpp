/*
 * Decides whether a handshake passes by spending from the sender's two buckets and the room's,
 * whose rate memberJoined and memberLeft recompute from the member count.
 */
#include "coordinator/handshake_budget.h"

#include <chrono>

namespace quintarel::coordinator {

HandshakeBudget::HandshakeBudget(const RoomLimits& limits)
    : perSecond_(limits.handshakesPerSecond),
      burst_(limits.handshakeBurst),
      sharePerSecond_(limits.roomHandshakesPerSecondPerMember),
      shareBurst_(limits.roomHandshakeBurstPerMember),
      room_(roomRate()) {}

// With perSecond_ 10, sharePerSecond_ 2 and three members, the room's rate is 16 a second.
TokenRate HandshakeBudget::roomRate() const {
    const double members = static_cast<double>(members_);
    return TokenRate::perSecond(perSecond_ + sharePerSecond_ * members, burst_ + shareBurst_ * members);
}

MemberHandshakes HandshakeBudget::memberBudget() const {
    return MemberHandshakes{TokenBucket(TokenRate::perSecond(perSecond_, burst_)),
                            TokenBucket(TokenRate::perSecond(sharePerSecond_, shareBurst_))};
}

void HandshakeBudget::memberJoined(Instant now) {
    ++members_;
    room_.setRate(roomRate(), now);
    room_.add(shareBurst_, now);
}

void HandshakeBudget::memberLeft(Instant now) {
    --members_;
    room_.setRate(roomRate(), now);
}

bool HandshakeBudget::take(MemberHandshakes& member, Instant now) {
    // Only asks here and spends at the end, so that a handshake the room refuses costs the sender
    // nothing of its own budget.
    if (member.own.wait(now) > std::chrono::nanoseconds::zero()) {
        return false;
    }
    if (member.share.take(now)) {
        room_.charge(now);
    } else if (!room_.take(now)) {
        return false;
    }
    member.own.take(now);
    return true;
}

}  // namespace quintarel::coordinator
