/*
 * Keeps the coordinator's rooms in Redis and shares them among instances. Writes go through Lua
 * scripts, each of which checks the room's change counter, applies the change and adds an entry to
 * one stream; a follower thread reads that stream and hands the other instances' changes to a
 * listener. The writer and the follower each have a connection of their own and meet in the stream
 * position and the listener, both under a mutex. load has to run before follow, because it records
 * where in the stream following begins.
 */
#include "coordinator/redis_store.h"

#include "common/encoding.h"
#include "common/logger.h"
#include "coordinator/redis_connection.h"
#include "coordinator/redis_room_codec.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <type_traits>

namespace quintarel::coordinator {

namespace {

using namespace std::chrono_literals;
using Fields = std::map<std::string, std::string, std::less<>>;

// The Lua scripts spell this prefix out themselves, so a change here has to be made in them too.
constexpr std::string_view kPrefix = "quintarel:";
// Bounds connecting as well as the wait for a reply. It must stay above kBlockMs, or a quiet
// stream would look like a lost connection.
constexpr auto kTimeout = 2000ms;
// Requests wait this long for a server that stopped answering before the service gives up.
constexpr auto kGiveUpAfter = 30s;
// Used by the writer and the follower alike between two attempts to connect.
constexpr auto kRetryPause = 100ms;
// How long one read of the stream waits for news: bounds how long stopping takes.
constexpr std::string_view kBlockMs = "250";
// Written as hex, so 16 bytes give a text of 32 characters.
constexpr std::size_t kBootIdBytes = 16;
// Random rather than configured, so instances need no agreement on names; 8 bytes make a clash
// between two of them very unlikely.
constexpr std::size_t kOriginBytes = 8;

// A room's write. KEYS none (one primary, not a cluster). ARGV: code, the change counter the change
// was made on (0: a new room), the room's counter after it, membership, bindings (a JSON array of
// {k, e, s}), last read in ms, origin, the last counter handed out. 0 when refused: a new room whose
// code is taken, a membership change on a room that has moved on, or a room that is gone; the same
// change again, as after a lost connection, is no refusal, also with later ones of the same origin
// on top (the room keeps the last counter each origin wrote: one origin's counters only grow, and
// in a batch a refused change refuses the later ones on the room). A binding only replaces one
// heard from earlier, so a copy never takes back what the relay learned.
constexpr std::string_view kWriteScript = R"(
local p = 'quintarel:'
local code = ARGV[1]
local rk, bk = p .. 'room:' .. code, p .. 'bind:' .. code
local base, v = tonumber(ARGV[2]), tonumber(ARGV[3])
local cur = tonumber(redis.call('HGET', rk, 'v') or '-1')
local mine = 'o:' .. ARGV[7]
if v ~= base and not (cur == v and redis.call('HGET', rk, 'room') == ARGV[4]) then
  if (base == 0 and cur ~= -1) or (base ~= 0 and cur ~= base) then
    if tonumber(redis.call('HGET', rk, mine) or '-1') >= v then return 1 end
    return 0
  end
  redis.call('HSET', rk, 'v', v, 'room', ARGV[4], mine, v)
  redis.call('SADD', p .. 'rooms', code)
elseif cur == -1 then
  return 0
end
local room = cjson.decode(redis.call('HGET', rk, 'room'))
local members = {[room.host.pubkey] = true}
for _, c in ipairs(room.clients) do members[c.pubkey] = true end
for _, k in ipairs(redis.call('HKEYS', bk)) do
  if not members[k] then redis.call('HDEL', bk, k) end
end
for _, b in ipairs(cjson.decode(ARGV[5])) do
  if members[b.k] then
    local old = redis.call('HGET', bk, b.k)
    if not old or cjson.decode(old).s < b.s then
      redis.call('HSET', bk, b.k, cjson.encode({e = b.e, s = b.s}))
    end
  end
end
if tonumber(ARGV[6]) > tonumber(redis.call('HGET', rk, 'read') or '0') then
  redis.call('HSET', rk, 'read', ARGV[6])
end
if tonumber(ARGV[8]) > tonumber(redis.call('GET', p .. 'last_change') or '0') then
  redis.call('SET', p .. 'last_change', ARGV[8])
end
redis.call('XADD', p .. 'changes', 'MAXLEN', '~', '100000', '*', 'c', code, 'o', ARGV[7])
return 1
)";

// A room's removal. ARGV: code, its change counter as the instance knew it, origin, the last counter
// handed out. 0 when the room has moved on since.
constexpr std::string_view kDropScript = R"(
local p = 'quintarel:'
local code = ARGV[1]
local rk = p .. 'room:' .. code
local cur = tonumber(redis.call('HGET', rk, 'v') or '-1')
if cur == -1 then return 1 end
if cur ~= tonumber(ARGV[2]) then return 0 end
redis.call('DEL', rk, p .. 'bind:' .. code, p .. 'idx:' .. code, p .. 'idxexp:' .. code)
redis.call('SREM', p .. 'rooms', code)
if tonumber(ARGV[4]) > tonumber(redis.call('GET', p .. 'last_change') or '0') then
  redis.call('SET', p .. 'last_change', ARGV[4])
end
redis.call('XADD', p .. 'changes', 'MAXLEN', '~', '100000', '*', 'c', code, 'o', ARGV[3])
return 1
)";

// An index entry. ARGV: code, field, entry, expiry in ms, when it was recorded in ms, origin. What
// expired before it was recorded goes; nothing is kept for a room that is gone.
constexpr std::string_view kIndexScript = R"(
local p = 'quintarel:'
local code = ARGV[1]
if redis.call('EXISTS', p .. 'room:' .. code) == 0 then return 1 end
local ik, ek = p .. 'idx:' .. code, p .. 'idxexp:' .. code
for _, f in ipairs(redis.call('ZRANGEBYSCORE', ek, '-inf', ARGV[5])) do redis.call('HDEL', ik, f) end
redis.call('ZREMRANGEBYSCORE', ek, '-inf', ARGV[5])
redis.call('HSET', ik, ARGV[2], ARGV[3])
redis.call('ZADD', ek, ARGV[4], ARGV[2])
redis.call('XADD', p .. 'changes', 'MAXLEN', '~', '100000', '*', 'c', code, 'o', ARGV[6], 'i', ARGV[3])
return 1
)";

// The kind brings its own colon: key("room:", "AB") gives "quintarel:room:AB", and key("rooms")
// gives "quintarel:rooms".
std::string key(std::string_view kind, std::string_view code = {}) {
    return std::string(kPrefix) + std::string(kind) + std::string(code);
}

// Redis sends a hash as a flat list of name, value, name, value; the fields of a stream entry have
// the same shape. A key that does not exist gives an empty map, and a last name without a value is
// ignored.
Fields fieldsOf(const RedisValue& reply) {
    Fields fields;
    for (std::size_t i = 0; i + 1 < reply.items.size(); i += 2) {
        fields[reply.items[i].text] = reply.items[i + 1].text;
    }
    return fields;
}

// from_chars leaves `value` alone when the text has no leading digits or the number does not fit,
// so `otherwise` also covers those cases, not just an absent field.
std::uint64_t numberOr(const Fields& fields, std::string_view name, std::uint64_t otherwise) {
    auto field = fields.find(name);
    std::uint64_t value = otherwise;
    if (field != fields.end()) {
        std::from_chars(field->second.data(), field->second.data() + field->second.size(), value);
    }
    return value;
}

// A stream entry's id as (milliseconds, sequence), for ordering.
std::pair<std::uint64_t, std::uint64_t> streamId(std::string_view id) {
    // Compared as numbers because text order would be wrong: "9-0" sorts after "10-0" as text.
    // "1700-12" gives (1700, 12).
    std::pair<std::uint64_t, std::uint64_t> parsed{0, 0};
    const std::size_t dash = id.find('-');
    // Without a dash, `dash` is npos and min takes the whole text, leaving the sequence at 0.
    std::from_chars(id.data(), id.data() + std::min(dash, id.size()), parsed.first);
    if (dash != std::string_view::npos) {
        std::from_chars(id.data() + dash + 1, id.data() + id.size(), parsed.second);
    }
    return parsed;
}

// Marked as not a lost connection, so withConnection gives up at once: reading the same text again
// would fail the same way.
RedisError unreadable(std::string text) {
    return RedisError{false, std::move(text)};
}

// A room's fields and bindings as Redis holds them; none when it is gone.
RedisResult<std::optional<StoredRoom>> readRoom(std::string_view code, const RedisValue& roomReply,
                                                const RedisValue& bindingsReply) {
    // The "room" field decides whether the room exists. A missing "v" or "read" counts as 0.
    const Fields fields = fieldsOf(roomReply);
    auto membership = fields.find("room");
    if (membership == fields.end()) {
        return std::nullopt;
    }
    Result<StoredRoom> room = decodeRoom(code, membership->second, fieldsOf(bindingsReply), numberOr(fields, "v", 0),
                                         static_cast<std::int64_t>(numberOr(fields, "read", 0)));
    if (!room) {
        return std::unexpected(unreadable(room.error()));
    }
    return std::optional<StoredRoom>(std::move(*room));
}

// Both reads share one round trip. Each reply is checked before readRoom dereferences it, and they
// arrive in the order of `commands`.
RedisResult<std::optional<StoredRoom>> fetchRoom(RedisConnection& connection, std::string_view code) {
    const std::vector<std::vector<std::string>> commands{{"HGETALL", key("room:", code)},
                                                         {"HGETALL", key("bind:", code)}};
    auto replies = connection.pipeline(commands);
    if (!replies) {
        return std::unexpected(replies.error());
    }
    for (const auto& reply : *replies) {
        if (!reply) {
            return std::unexpected(reply.error());
        }
    }
    return readRoom(code, *(*replies)[0], *(*replies)[1]);
}

// Two threads use this object. The caller's thread owns connection_ and refused_, which have no
// lock; the follower opens its own connection and touches just position_ and listener_ of the
// changing state, each under its mutex.
class RedisStore final : public RoomStore, public SharedStore {
public:
    // The origin is drawn anew for each store, so after a restart the entries of the earlier run
    // count as another instance's.
    RedisStore(std::string address, std::unique_ptr<RedisConnection> connection)
        : address_(std::move(address)), origin_(toHex(randomBytes(kOriginBytes))), connection_(std::move(connection)) {}

    // Stops the follower while the members it uses are still alive.
    ~RedisStore() override { stopFollowing(); }

    SharedStore* shared() override { return this; }

    // A lost connection repeats the whole load. That changes nothing in Redis, because the boot id
    // is set with NX and the first one stays.
    Result<StoredState> load() override {
        return withConnection([&](RedisConnection& connection) { return loadAll(connection); });
    }

    // Overwrites whatever boot id is there, unlike loadAll, which sets one just when none exists.
    Status saveBootId(std::string_view bootId) override {
        const std::vector<std::string> set{"SET", key("boot_id"), std::string(bootId)};
        return withConnection([&](RedisConnection& connection) -> RedisResult<void> {
            if (auto done = connection.command(set); !done) {
                return std::unexpected(done.error());
            }
            return {};
        });
    }

    // Works in three steps: build one script call per change, send them all in one pipeline and
    // note the refusals, then fetch the rooms that were refused and report them. A refusal is not
    // a failure of commit; the caller learns of it through the listener and refusedInLastCommit.
    Status commit(std::span<const RoomChange> changes) override {
        std::vector<std::vector<std::string>> commands;
        commands.reserve(changes.size());
        for (const RoomChange& change : changes) {
            // An index entry takes precedence over a room in the same change, and a change with
            // neither is a removal. The index script answers 1 even for a room that is gone, so an
            // index entry is not reported as refused.
            if (change.index) {
                // The "0" tells EVAL that there are no KEYS, so the rest arrives as ARGV in the
                // order the script's comment lists. The recorded time doubles as the cutoff for
                // clearing expired entries, so the script needs no clock.
                commands.push_back({"EVAL", std::string(kIndexScript), "0", change.code, indexField(*change.index),
                                    encodeIndex(*change.index), std::to_string(unixMilliseconds(change.index->expires)),
                                    std::to_string(unixMilliseconds(change.index->recorded)), origin_});
            } else if (change.room) {
                // Joined by hand because encodeBinding already returns JSON objects. The host
                // comes first and is always there, so the commas come out right:
                // [host,client,client].
                std::string bindings = "[" + encodeBinding(change.room->host);
                for (const StoredMember& client : change.room->clients) {
                    bindings += "," + encodeBinding(client);
                }
                bindings += "]";
                // With base 5 and counter 6, the script writes when Redis holds 5. When it holds 7
                // it answers 0, unless this origin has already written 6 or later, as on a repeat.
                // With counter equal to base the membership stays as it is and just bindings and
                // the last read are merged.
                commands.push_back({"EVAL", std::string(kWriteScript), "0", change.code,
                                    std::to_string(change.baseChange), std::to_string(change.room->changeCounter),
                                    encodeMembership(*change.room), std::move(bindings),
                                    std::to_string(unixMilliseconds(change.room->lastRead)), origin_,
                                    std::to_string(change.lastChange)});
            } else {
                // Removing a room that is already gone answers 1, so repeating this after a lost
                // connection is no refusal.
                commands.push_back({"EVAL", std::string(kDropScript), "0", change.code,
                                    std::to_string(change.baseChange), origin_, std::to_string(change.lastChange)});
            }
        }
        // Cleared before sending, so a commit that fails does not leave the flags of the one
        // before it.
        refused_.assign(changes.size(), false);
        // After a lost connection the whole batch is sent again, including changes Redis had
        // already applied; the scripts recognise those. The flags are then set again from the new
        // replies.
        Status written = withConnection([&](RedisConnection& connection) -> RedisResult<void> {
            auto replies = connection.pipeline(commands);
            if (!replies) {
                return std::unexpected(replies.error());
            }
            for (std::size_t i = 0; i < replies->size(); ++i) {
                const auto& reply = (*replies)[i];
                if (!reply) {
                    return std::unexpected(reply.error());
                }
                // The scripts answer 1 or 0, and 0 means refused.
                refused_[i] = reply->kind == RedisValue::Kind::Integer && reply->integer == 0;
            }
            return {};
        });
        if (!written) {
            return written;
        }
        // Runs after the whole batch, so the listener gets the room as it stands once the accepted
        // changes are in, or none when the room is gone. A code refused twice in one batch is
        // reported twice.
        for (std::size_t i = 0; i < changes.size(); ++i) {
            if (!refused_[i]) {
                continue;
            }
            const std::string& code = changes[i].code;
            auto current = withConnection([&](RedisConnection& connection) { return fetchRoom(connection, code); });
            if (!current) {
                return fail(current.error());
            }
            // The lock is held during the call, so the listener must not call follow or
            // stopFollowing from inside it: the mutex is not recursive.
            std::lock_guard lock(listenerMu_);
            if (listener_.refused) {
                listener_.refused(code, *current);
            }
        }
        return {};
    }

    // A lost connection starts the scan over from the beginning, which is harmless because deleted
    // keys simply no longer turn up.
    Status reset() override {
        // The change counter and the stream stay: "cambios" never go back, and other instances
        // follow the stream.
        return withConnection([&](RedisConnection& connection) -> RedisResult<void> {
            // "0" both starts a SCAN and marks its end. A page may be empty before the end, so the
            // loop goes by the cursor and not by what a page holds.
            std::string cursor = "0";
            do {
                const std::vector<std::string> scan{"SCAN", cursor, "MATCH", key("*"), "COUNT", "1000"};
                auto reply = connection.command(scan);
                if (!reply) {
                    return std::unexpected(reply.error());
                }
                // Guards the two element accesses below: the next cursor and the page of names.
                if (reply->items.size() != 2) {
                    return std::unexpected(unreadable("respuesta inesperada a SCAN"));
                }
                cursor = reply->items[0].text;
                // Starts with the command's name, so a size of 1 means there is nothing to delete;
                // DEL without a key is an error.
                std::vector<std::string> drop{"DEL"};
                for (const RedisValue& name : reply->items[1].items) {
                    // The pattern matches these two as well, so they have to be left out by name.
                    if (name.text != key("last_change") && name.text != key("changes")) {
                        drop.push_back(name.text);
                    }
                }
                if (drop.size() > 1) {
                    if (auto dropped = connection.command(drop); !dropped) {
                        return std::unexpected(dropped.error());
                    }
                }
            } while (cursor != "0");
            return {};
        });
    }

    // The listener is in place before the thread starts, so the first change already finds it.
    // Without an earlier load, following begins at "0-0", the start of the stream.
    void follow(SharedListener listener) override {
        {
            std::lock_guard lock(listenerMu_);
            listener_ = std::move(listener);
        }
        follower_ = std::jthread([this](std::stop_token stop) { followChanges(stop); });
    }

    // Joins before taking listenerMu_, because the follower takes that lock to deliver a change
    // and the join would otherwise never end. Once it returns, the listener is no longer called by
    // the follower. A second call finds nothing to join.
    void stopFollowing() override {
        if (follower_.joinable()) {
            follower_.request_stop();
            follower_.join();
        }
        std::lock_guard lock(listenerMu_);
        listener_ = {};
    }

    // `position` is the index in the span given to the last commit; one past its end counts as not
    // refused.
    bool refusedInLastCommit(std::size_t position) const override {
        return position < refused_.size() && refused_[position];
    }

private:
    // Runs `exchange` on the writer's connection; while the server does not answer, connects again
    // and repeats it (every exchange can be repeated), up to kGiveUpAfter.
    template <typename Exchange,
              typename Value = typename std::invoke_result_t<Exchange&, RedisConnection&>::value_type>
    Result<Value> withConnection(Exchange&& exchange) {
        // A steady clock, so that a change of the system time neither shortens nor stretches the
        // wait.
        const auto start = std::chrono::steady_clock::now();
        bool warned = false;
        for (;;) {
            // Null when an earlier call gave up; this call then skips the exchange and goes
            // straight to the pause and a new connection.
            if (connection_) {
                auto done = exchange(*connection_);
                if (done) {
                    if (warned) {
                        logf("[INFO] Redis {}: de nuevo en contacto", address_);
                    }
                    // For void, there is no value to move out of `done`, so the success has to be
                    // built separately.
                    if constexpr (std::is_void_v<Value>) {
                        return {};
                    } else {
                        return *std::move(done);
                    }
                }
                // The server answered, so this is an error reply or unreadable data and trying
                // again would not help.
                if (!done.error().connectionLost) {
                    return fail(fmt::format("Redis {}: {}", address_, done.error().text));
                }
                // A context in error cannot be used again, and replies still due on it must not be
                // taken for those of the repeated exchange.
                connection_.reset();
                if (!warned) {
                    logf("[WARN] Redis {}: {}; reintentando", address_, done.error().text);
                    warned = true;
                }
            }
            // Checked between attempts, so a call can run past the limit by the attempt under way,
            // and an exchange that succeeds late still counts.
            if (std::chrono::steady_clock::now() - start >= kGiveUpAfter) {
                return fail(fmt::format("Redis {}: sin respuesta desde hace {} s", address_,
                                        std::chrono::duration_cast<std::chrono::seconds>(kGiveUpAfter).count()));
            }
            std::this_thread::sleep_for(kRetryPause);
            // When opening fails, connection_ stays null and the loop comes back to the time
            // check.
            if (auto opened = RedisConnection::open(address_, kTimeout)) {
                connection_ = std::move(*opened);
            }
        }
    }

    // Everything, and the stream's position just before it was read, so that following from there
    // misses nothing.
    RedisResult<StoredState> loadAll(RedisConnection& connection) {
        // The order matters. The stream's end is read first, so a change made during the load is
        // delivered again rather than missed. SET with NX comes before GET, so there is a boot id
        // to read even in an empty database.
        const std::vector<std::vector<std::string>> head{
            {"XREVRANGE", key("changes"), "+", "-", "COUNT", "1"},
            {"SET", key("boot_id"), toHex(randomBytes(kBootIdBytes)), "NX"},
            {"GET", key("boot_id")},
            {"GET", key("last_change")},
            {"SMEMBERS", key("rooms")},
        };
        auto replies = connection.pipeline(head);
        if (!replies) {
            return std::unexpected(replies.error());
        }
        for (const auto& reply : *replies) {
            if (!reply) {
                return std::unexpected(reply.error());
            }
        }
        // The reply is a list of [id, fields] pairs with at most one in it. An empty stream gives
        // "0-0", after which XREAD returns everything added later.
        const RedisValue& last = *(*replies)[0];
        std::string position =
            !last.items.empty() && !last.items[0].items.empty() ? last.items[0].items[0].text : "0-0";
        StoredState state;
        state.bootId = (*replies)[2]->text;
        // Wrapped in a one-field map to reuse numberOr; when there is no counter yet, the text is
        // empty and the result is 0.
        state.lastChange = numberOr({{"n", (*replies)[3]->text}}, "n", 0);
        const std::vector<RedisValue>& codes = (*replies)[4]->items;
        std::vector<std::vector<std::string>> reads;
        // Three reads per room, so the replies for room i sit at 3i, 3i+1 and 3i+2: for the third
        // room, 6, 7 and 8.
        for (const RedisValue& code : codes) {
            reads.push_back({"HGETALL", key("room:", code.text)});
            reads.push_back({"HGETALL", key("bind:", code.text)});
            reads.push_back({"HGETALL", key("idx:", code.text)});
        }
        auto rooms = connection.pipeline(reads);
        if (!rooms) {
            return std::unexpected(rooms.error());
        }
        for (std::size_t i = 0; i < codes.size(); ++i) {
            // All three are checked before the code below dereferences them.
            for (std::size_t part = 0; part < 3; ++part) {
                if (!(*rooms)[3 * i + part]) {
                    return std::unexpected((*rooms)[3 * i + part].error());
                }
            }
            auto room = readRoom(codes[i].text, *(*rooms)[3 * i], *(*rooms)[3 * i + 1]);
            if (!room) {
                return std::unexpected(room.error());
            }
            // The room was removed after the set of codes was read; its removal is also in the
            // stream after the position taken above.
            if (!*room) {
                continue;
            }
            // Creates the list even for a room without entries; such empty lists are erased after
            // the loop.
            std::vector<StoredIndex>& entries = state.indexes[codes[i].text];
            for (const auto& [field, text] : fieldsOf(*(*rooms)[3 * i + 2])) {
                Result<StoredIndex> entry = decodeIndex(text);
                if (!entry) {
                    return std::unexpected(unreadable(entry.error()));
                }
                entries.push_back(std::move(*entry));
            }
            // Oldest first, since the map yields them in the order of their field names.
            std::ranges::sort(entries, {}, &StoredIndex::recorded);
            state.rooms.push_back(std::move(**room));
        }
        std::erase_if(state.indexes, [](const auto& entries) { return entries.second.empty(); });
        // SMEMBERS returns codes in no particular order; sorting makes the result the same from
        // one load to the next.
        std::ranges::sort(state.rooms, {}, &StoredRoom::code);
        // Set after everything was read, so a load that fails keeps the earlier position.
        std::lock_guard lock(positionMu_);
        position_ = std::move(position);
        return state;
    }

    // Holds listenerMu_ during the call, which keeps stopFollowing from clearing the listener
    // halfway through.
    void tell(const auto& call) {
        std::lock_guard lock(listenerMu_);
        call(listener_);
    }

    // Reads the stream from the last entry seen and hands every other instance's change to the
    // listener; after a lost connection it goes on from the same entry, or reads everything again
    // when entries it had not seen were trimmed meanwhile.
    void followChanges(std::stop_token stop) {
        // Separate from the writer's, because a blocking XREAD would hold up commits and a
        // RedisConnection serves one thread.
        std::unique_ptr<RedisConnection> connection;
        // Protects no data; the condition variable needs a lock to wait on.
        std::mutex pauseMu;
        std::condition_variable_any pause;
        std::string position;
        {
            std::lock_guard lock(positionMu_);
            position = position_;
        }
        // False just for the first attempt, which therefore starts without a pause.
        bool reconnecting = false;
        while (!stop.stop_requested()) {
            if (!connection) {
                if (reconnecting) {
                    std::unique_lock lock(pauseMu);
                    // The predicate never holds, so this ends after kRetryPause or as soon as a
                    // stop is requested, which a plain sleep would not notice.
                    pause.wait_for(lock, stop, kRetryPause, [] { return false; });
                }
                reconnecting = true;
                auto opened = RedisConnection::open(address_, kTimeout);
                if (!opened) {
                    continue;
                }
                connection = std::move(*opened);
                // Also runs on the first connection, since the stream may have been trimmed
                // between load and follow. If it fails, the connection is dropped and the loop
                // tries again after the pause.
                if (Status caught = catchUp(*connection, position); !caught) {
                    connection.reset();
                    continue;
                }
            }
            // Returns entries after `position`, not the one at it, up to 256 at a time. If none
            // arrives while it blocks, the reply is nil and the loop checks for a stop.
            const std::vector<std::string> read{"XREAD",   "COUNT",        "256",   "BLOCK", std::string(kBlockMs),
                                                "STREAMS", key("changes"), position};
            auto reply = connection->command(read);
            if (!reply) {
                if (reply.error().connectionLost) {
                    logf("[WARN] Redis {}: {}; los cambios de otras instancias esperan", address_, reply.error().text);
                }
                // Dropped for an error reply as well, so that the pause before reconnecting keeps
                // a lasting error from spinning this loop.
                connection.reset();
                continue;
            }
            // With news the reply is [[stream, [[id, fields], ...]]]; one stream was asked for, so
            // the entries are in items[0].items[1].
            if (reply->isNil() || reply->items.empty() || reply->items[0].items.size() < 2) {
                continue;
            }
            for (const RedisValue& entry : reply->items[0].items[1].items) {
                if (entry.items.size() < 2) {
                    continue;
                }
                const Fields fields = fieldsOf(entry.items[1]);
                auto code = fields.find("c");
                auto origin = fields.find("o");
                // The position moves on for skipped entries too, otherwise the next read would
                // bring them back.
                if (code == fields.end() || origin == fields.end() || origin->second == origin_) {
                    position = entry.items[0].text;
                    continue;
                }
                // The entry carries the whole index record, so there is no need to read the room.
                if (auto index = fields.find("i"); index != fields.end()) {
                    if (Result<StoredIndex> recorded = decodeIndex(index->second)) {
                        tell([&](const SharedListener& listener) {
                            if (listener.indexRecorded) {
                                listener.indexRecorded(code->second, *recorded);
                            }
                        });
                    }
                    position = entry.items[0].text;
                    continue;
                }
                // The entry names just the room; its present state is fetched. Three quick changes
                // to one room can therefore deliver the latest state three times, and the listener
                // has to accept repeats. None means the room is gone.
                auto room = fetchRoom(*connection, code->second);
                if (!room) {
                    if (room.error().connectionLost) {
                        // The position stays before this entry, so it is read again on the next
                        // connection.
                        connection.reset();
                        break;
                    }
                    // The position moves past a room that cannot be read; otherwise the follower
                    // would stay on this entry and later changes would not get through.
                    logf("[ERROR] Redis {}: {}", address_, room.error().text);
                    position = entry.items[0].text;
                    continue;
                }
                tell([&](const SharedListener& listener) {
                    if (listener.changed) {
                        listener.changed(code->second, *room);
                    }
                });
                // Moved after the listener has been told, so an entry counts as seen once it has
                // been delivered.
                position = entry.items[0].text;
            }
        }
    }

    // After a new connection: when entries after `position` were trimmed, everything is read again.
    Status catchUp(RedisConnection& connection, std::string& position) {
        // Asks for the oldest entry the stream still holds.
        const std::vector<std::string> first{"XRANGE", key("changes"), "-", "+", "COUNT", "1"};
        auto reply = connection.command(first);
        if (!reply) {
            return fail(reply.error().text);
        }
        // At position "100-0", an oldest entry "150-0" means that entries in between may be gone,
        // while "90-0" means none after the position are. An empty stream counts as trimmed once
        // something has been seen. "0-0" is left out because nothing had been seen yet.
        const bool trimmed = reply->items.empty()
                                 ? position != "0-0"
                                 : streamId(reply->items[0].items[0].text) > streamId(position) && position != "0-0";
        if (!trimmed) {
            return {};
        }
        // Runs on the follower's connection, not the writer's, and records the new stream position
        // in position_.
        auto state = loadAll(connection);
        if (!state) {
            return fail(state.error().text);
        }
        {
            // Following goes on from where the reload began, so changes made during it are still
            // delivered.
            std::lock_guard lock(positionMu_);
            position = position_;
        }
        logf("[WARN] Redis {}: cambios no leídos ya recortados; estado leído de nuevo", address_);
        tell([&](const SharedListener& listener) {
            if (listener.reloaded) {
                listener.reloaded(*state);
            }
        });
        return {};
    }

    // Kept for connecting again, by the writer and the follower.
    const std::string address_;
    // Names this instance's entries in the stream, which it does not apply again.
    const std::string origin_;
    // The writer's: load, commit and reset run on one thread at a time.
    std::unique_ptr<RedisConnection> connection_;
    // One flag for each change of the last commit, in the order they were given.
    std::vector<bool> refused_;
    std::mutex positionMu_;
    std::string position_ = "0-0";  // positionMu_
    std::mutex listenerMu_;
    SharedListener listener_;  // listenerMu_
    // Last: it stops first.
    std::jthread follower_;
};

}  // namespace

// Tries once and fails at once, without the retries of withConnection, so a wrong address shows at
// startup and not after the long wait.
Result<std::unique_ptr<RoomStore>> openRedisStore(const std::string& address) {
    Result<std::unique_ptr<RedisConnection>> connection = RedisConnection::open(address, kTimeout);
    if (!connection) {
        return fail(connection.error());
    }
    // A connection can open and still have its commands refused, for instance by a server that
    // wants a password; PING brings that out here.
    const std::vector<std::string> ping{"PING"};
    if (auto pong = (*connection)->command(ping); !pong) {
        return fail(fmt::format("Redis {}: {}", address, pong.error().text));
    }
    return std::unique_ptr<RoomStore>(std::make_unique<RedisStore>(address, std::move(*connection)));
}

}  // namespace quintarel::coordinator
