#pragma once

#include "common/instant.h"
#include "common/token_bucket.h"
#include "coordinator/room_limits.h"

#include <cstddef>

namespace quintarel::coordinator {

// What full scans may cost the relay, all rooms together. An initiation that fits none of its
// sender's recent targets is checked against the key of every other member of its room, so a scan is
// charged a check per other member before it runs: from the sender's share, which no other member can
// spend, while it holds enough, and from the common budget of the whole service after that, first
// come, within what the sender's room may draw on it; or it does not run. So all scans together cost
// at most every member's share and the common budget, however many rooms their senders fill, and a
// few rooms cannot take the whole common budget from the others (RoomLimits). Not locked: the room
// table's lock guards it.
class ScanBudget {
public:
    explicit ScanBudget(const RoomLimits& limits);

    // What a newcomer brings, full.
    TokenBucket memberShare() const;
    // What a new room may draw on the common budget, full.
    TokenBucket roomDraw() const;

    // A scan of `checks` mac1 checks by the owner of `share`, a member of the room of `roomDraw`.
    bool take(TokenBucket& share, TokenBucket& roomDraw, std::size_t checks, Instant now);

private:
    TokenRate share_;
    TokenRate roomDraw_;
    TokenBucket common_;
};

}  // namespace quintarel::coordinator
