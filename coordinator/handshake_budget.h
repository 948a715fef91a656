#pragma once

#include "common/instant.h"
#include "common/token_bucket.h"
#include "coordinator/room_limits.h"

#include <cstddef>

namespace quintarel::coordinator {

// One member's part of its room's handshake budget: its own budget, which bounds what it sends, and
// its share of the room's rate, which no other member can spend.
struct MemberHandshakes {
    TokenBucket own;
    TokenBucket share;
};

// The handshakes the members of one room may send through the relay, each of which costs mac1
// checks against members' keys. Every member has a budget of its own, and the room one for all of
// them together, one member's and a share per member (RoomLimits); every handshake takes a token from
// its sender's own budget and one from the room's, and a handshake within its sender's share goes
// through even when the room's budget is spent, which then owes the token until its rate has paid it
// back. So the members together send no more than the room's budget and the shares, one that floods
// has the room's rate only while the others leave it unused, and one that sends within its share gets
// through whatever the others do. Not locked: the room table's lock guards it.
class HandshakeBudget {
public:
    // The budget of a room whose one member is its host.
    explicit HandshakeBudget(const RoomLimits& limits);

    // A newcomer's, full: its own budget and its share.
    MemberHandshakes memberBudget() const;
    // A newcomer also brings its share's burst to the room's budget, for its first handshakes.
    void memberJoined(Instant now);
    void memberLeft(Instant now);

    // One handshake from `member`.
    bool take(MemberHandshakes& member, Instant now);

private:
    TokenRate roomRate() const;

    double perSecond_;
    double burst_;
    double sharePerSecond_;
    double shareBurst_;
    std::size_t members_ = 1;
    TokenBucket room_;
};

}  // namespace quintarel::coordinator
