#pragma once

#include "common/result.h"
#include "coordinator/room_store.h"

#include <filesystem>
#include <memory>

namespace quintarel::coordinator {

// The schema this build writes; a database with a newer one is refused.
inline constexpr int kStoreSchemaVersion = 1;

// The rooms in an SQLite file, in WAL mode, created with its schema when missing. A file that is not
// such a database, or has a newer schema, is refused with the reason.
Result<std::unique_ptr<RoomStore>> openSqliteStore(const std::filesystem::path& path);

}  // namespace quintarel::coordinator
