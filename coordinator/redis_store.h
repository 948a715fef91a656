#pragma once

#include "common/result.h"
#include "coordinator/room_store.h"

#include <memory>
#include <string>

namespace quintarel::coordinator {

// The rooms in a Redis server that several instances share, at a unix socket path or a numeric
// ADDR:PORT. Each change is one script, so a change made on a room another instance has changed
// since is refused, and a new room's code is taken only when it is free; every change is announced
// on a stream the other instances follow. The boot id is set once, by whichever instance starts
// first. A server that does not answer is refused with the address and the cause.
Result<std::unique_ptr<RoomStore>> openRedisStore(const std::string& address);

}  // namespace quintarel::coordinator
