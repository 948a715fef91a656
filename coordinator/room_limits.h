#pragma once

#include <chrono>
#include <cstddef>

namespace quintarel::coordinator {

using namespace std::chrono_literals;

// What the room table allows: rooms, their members, and the relay's work for them.
struct RoomLimits {
    std::chrono::seconds roomLifetime = 8h;
    // Session clients read their room's state every 6 seconds while they run: a room nobody read for
    // this long has been abandoned.
    std::chrono::seconds roomIdleLifetime = 3min;
    std::size_t maxGuests = 253;
    // Bounds memory and the search for a free code.
    std::size_t maxRooms = 10000;
    // Members of all rooms together, host included: bounds the relay's memory.
    std::size_t maxMembers = 20000;
    std::chrono::seconds indexLifetime = 5min;
    // Receiver indexes one member may hold announced at once: `indexesPerPeer` for each other member
    // of its room, at least `minIndexesPerMember`, at most `indexesPerMember`. A peer session with
    // keepalives holds up to four live indexes of each side (previous, current and next keypair, and a
    // handshake in flight); past its quota a member loses its own least recently used entry, which is
    // never one of those: a member of a full room may hold 1,012, one of a room of two 64, and a full
    // room 257,048.
    std::size_t indexesPerMember = 1024;
    std::size_t indexesPerPeer = 4;
    std::size_t minIndexesPerMember = 64;
    // All rooms together: a member's first `minIndexesPerMember` entries are its own whatever the
    // others hold, and any beyond them come from these, shared by the whole service; a member whose
    // next entry finds them taken loses its own least recently used one. So the service holds at most
    // `maxMembers` × 64 + 1,048,576 entries (at 48 bytes each, about 107 MiB), however its members are
    // spread.
    std::size_t sharedIndexes = 1 << 20;
    // Handshakes (initiations and responses) one member may send: a full room's rekeys take about 4 a
    // second per member and a newcomer's first handshakes about 500 at once; a flood gets this rate.
    double handshakesPerSecond = 20;
    double handshakeBurst = 1024;
    // Handshakes all members of one room together may send, each checked against members' keys: one
    // member's budget plus these per member of the room. A full room of 254 gets 2,040 at once and
    // 1,544 a second, above the 4 a second per member its rekeys take, so the members of one room
    // cannot together flood the relay with 254 budgets. What each member adds is also its share: a
    // handshake within it goes through even when the others have spent the room's budget, which then
    // owes it, so a member's share holds whatever the others send.
    double roomHandshakesPerSecondPerMember = 6;
    double roomHandshakeBurstPerMember = 4;
    // Full scans, in mac1 checks: an initiation that fits none of its sender's recent targets is checked
    // against every member of its room, one check each, charged before the scan. Each member's share,
    // which nobody else can spend, then the service's common budget, first come: all rooms' scans cost
    // at most `maxMembers` × 16 + 500,000 checks a second (at about 0.41 µs a check, a third of one core),
    // however many attackers fill rooms. A share covers a newcomer's first handshakes in a room of up to
    // about 20 and the rekeys of a room of up to about 40 by itself; larger rooms also draw on the common
    // budget, which carries the rekeys of about four full rooms at once (a relay with more cores to
    // spend can be given more). One room draws at most a quarter of the common budget's rate: attackers
    // must fill four rooms to empty it, while a room of 100 rekeying every two minutes needs about
    // 2,500 checks a second beyond its members' shares, and a full room whose members all meet at once
    // about 8 million in all, which the whole burst and that rate give within a minute.
    double scanChecksPerSecondPerMember = 16;
    double scanCheckBurstPerMember = 512;
    double scanChecksPerSecond = 500000;
    double scanCheckBurst = 1000000;
    double scanChecksPerSecondPerRoom = 125000;
    double scanCheckBurstPerRoom = 1000000;
    // A member that sent a datagram this recently is live: no hello takes its address and port. The
    // tunnels keep every peer alive every 12 seconds.
    std::chrono::seconds liveSenderWindow = 15s;
    // A guest whose relay binding has been silent this long, or that never sent a hello this long
    // after joining, has left: its computer or its tunnel stopped. A running tunnel sends a hello
    // every 5 seconds, so that is 36 missed in a row: a laptop's sleep of a minute or two is kept, and
    // a restart of the service costs nothing, since restored bindings count as just heard from. A
    // guest removed after all joins again with the code. The host is never removed for this.
    std::chrono::seconds silentGuestLifetime = 3min;
};

}  // namespace quintarel::coordinator
