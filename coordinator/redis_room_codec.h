#pragma once

#include "common/result.h"
#include "coordinator/room_store.h"

#include <map>
#include <string>
#include <string_view>

namespace quintarel::coordinator {

// How rooms sit in Redis as texts. A room's membership is one JSON document (tokens as their hashes
// only); each member's relay binding is a field of its own with the time it was last heard from, so
// that instances merge bindings by that time; an index entry is a document of its own.
std::string encodeMembership(const StoredRoom& room);
std::string encodeBinding(const StoredMember& member);
std::string encodeIndex(const StoredIndex& entry);
// The field an index entry is kept under: one per receiver index and expected sender.
std::string indexField(const StoredIndex& entry);

// The room from its membership document, its bindings by public key, its version and its last read
// in milliseconds.
Result<StoredRoom> decodeRoom(std::string_view code, std::string_view membership,
                              const std::map<std::string, std::string, std::less<>>& bindings,
                              std::uint64_t changeCounter, std::int64_t lastReadMs);
Result<StoredIndex> decodeIndex(std::string_view text);

std::int64_t unixMilliseconds(std::chrono::system_clock::time_point time);
std::chrono::system_clock::time_point fromUnixMilliseconds(std::int64_t milliseconds);

}  // namespace quintarel::coordinator
