#pragma once

#include "common/net/endpoint.h"
#include "common/result.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quintarel::coordinator {

// A token as the coordinator keeps it once handed out: its BLAKE2b hash, never the token itself.
using TokenHash = std::array<std::uint8_t, 32>;

TokenHash hashToken(std::string_view token);
// Whether `token` hashes to `hash`, in time independent of where they differ.
bool tokenMatches(const TokenHash& hash, std::string_view token);

struct StoredMember {
    std::string pubkey;
    std::string nombre;
    std::string endpoint;
    std::string endpointLocal;
    std::string publicIp;
    // Whether it takes direct paths, and its local addresses then.
    bool direct = false;
    std::vector<std::string> localAddresses;
    std::string source;
    std::uint8_t lastOctet = 0;
    TokenHash udpTokenHash{};
    // The address and port its last hello bound it to.
    std::optional<Endpoint> relayEndpoint;
    // When the relay last heard from it; what a store shared by several instances merges bindings by.
    std::chrono::system_clock::time_point lastSeen{};

    bool operator==(const StoredMember&) const = default;
};

struct StoredRoom {
    std::string code;
    TokenHash adminTokenHash{};
    // Wall-clock time, so that a room's lifetime counts across restarts.
    std::chrono::system_clock::time_point created;
    std::uint64_t changeCounter = 0;
    StoredMember host;
    std::vector<StoredMember> clients;
    // The relay address it was placed on; empty: the one at the API's address.
    std::string relay;
    // When its state was last read; what a store shared by several instances judges idleness by.
    std::chrono::system_clock::time_point lastRead{};

    bool operator==(const StoredRoom&) const = default;
};

// A receiver index a member announced in a handshake, as the relay routes by it: datagrams naming
// `index` from `expectedSender` go to `owner` (both public keys of the room's members). Recorded at
// `recorded`; past `expires` (both wall clock) it is of no use, and the store may drop it.
struct StoredIndex {
    std::uint32_t index = 0;
    std::string expectedSender;
    std::string owner;
    std::chrono::system_clock::time_point recorded;
    std::chrono::system_clock::time_point expires;

    bool operator==(const StoredIndex&) const = default;
};

// One change as it is committed: room `code` written whole, or gone when `room` is empty, or, when
// `index` is given, that one entry recorded in the room (`room` is then not read); with the last
// change counter the table handed out, which must never go back. `baseChange` is the room's change
// counter the change was made on (0 for a new room): a store shared by several instances refuses the
// change when the room has moved on since.
struct RoomChange {
    std::string code;
    std::optional<StoredRoom> room;
    std::uint64_t lastChange = 0;
    std::optional<StoredIndex> index;
    std::uint64_t baseChange = 0;
};

struct StoredState {
    std::optional<std::string> bootId;
    std::uint64_t lastChange = 0;
    std::vector<StoredRoom> rooms;
    // By room code, the oldest first; only those of rooms in `rooms`.
    std::map<std::string, std::vector<StoredIndex>, std::less<>> indexes;
};

// What a store that several instances share tells each of them about the others' changes.
struct SharedListener {
    // Room `code` as the store now holds it (none once it is gone), after another instance changed it.
    std::function<void(std::string_view code, const std::optional<StoredRoom>& room)> changed;
    // The same, for a room whose change this instance made was refused because another one changed
    // the room first: what this instance holds of it must become what the store holds.
    std::function<void(std::string_view code, const std::optional<StoredRoom>& room)> refused;
    // An index entry another instance recorded.
    std::function<void(std::string_view code, const StoredIndex& entry)> indexRecorded;
    // Everything, read again when the changes since the last one seen could not all be read.
    std::function<void(const StoredState& state)> reloaded;
};

class SharedStore {
public:
    virtual ~SharedStore() = default;
    // Calls `listener` from a thread of the store's from now on, and from `commit` for refusals.
    virtual void follow(SharedListener listener) = 0;
    // Stops every call of the listener; returns once none runs.
    virtual void stopFollowing() = 0;
    // After `commit`: whether the change at `position` of its batch was refused.
    virtual bool refusedInLastCommit(std::size_t position) const = 0;
};

// Where the room table's state outlives the process. Called from one thread at a time.
class RoomStore {
public:
    virtual ~RoomStore() = default;

    // None for a store only this instance uses.
    virtual SharedStore* shared() { return nullptr; }

    virtual Result<StoredState> load() = 0;
    virtual Status saveBootId(std::string_view bootId) = 0;
    // All of `changes` in one transaction, in order.
    virtual Status commit(std::span<const RoomChange> changes) = 0;
    // Forgets every room and the boot id.
    virtual Status reset() = 0;
};

// How the command line names a store: "none", "sqlite:PATH", or "redis:ADDRESS" with the path of a
// unix socket or a numeric ADDR:PORT (`path` holds the address).
struct StoreLocation {
    enum class Kind { None, Sqlite, Redis };
    Kind kind = Kind::None;
    std::filesystem::path path;
};

Result<StoreLocation> parseStoreLocation(std::string_view text);

// A store that keeps nothing: every start is a first start.
std::unique_ptr<RoomStore> makeNoStore();

// The store at `location`, opened and checked; the error names the file and the cause.
Result<std::unique_ptr<RoomStore>> openStore(const StoreLocation& location);

}  // namespace quintarel::coordinator
