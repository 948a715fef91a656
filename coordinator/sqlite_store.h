#pragma once

#include "common/result.h"
#include "coordinator/room_store.h"

#include <filesystem>
#include <memory>

namespace quintarel::coordinator {

// The schema this build writes; a database with a newer one is refused.
inline constexpr int kStoreSchemaVersion = 3;

// The rooms in an SQLite file, in WAL mode, created with its schema when missing. An older schema is
// migrated forward after a copy of the file as it was, PATH.bak-<its version>. A file that is not such
// a database, or has a newer schema, is refused with the reason.
Result<std::unique_ptr<RoomStore>> openSqliteStore(const std::filesystem::path& path);

// A consistent copy of the store at `from` in `to` (replaced), taken while a service may be writing
// to it; `from` is only read.
Status backupSqliteStore(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace quintarel::coordinator
