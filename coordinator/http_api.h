#pragma once

#include "coordinator/room_table.h"

#include <string>

namespace httplib {
class Server;
}

namespace quintarel::coordinator {

// The HTTP side of the service:
//   POST   /crear                        player record -> code, virtual IP, admin and UDP tokens
//   POST   /unirse/<code>                player record -> virtual IP, host record, UDP token
//   GET    /estado/<code>                room state: "server_boot_id", "host", "clientes"
//   DELETE /cerrar/<code>?pubkey=K       member K leaves (the host leaving closes the room)
//   DELETE /cerrar/<code>?admin_token=T  the host closes the room
//   DELETE /cerrar/<code>?admin_token=T&pubkey=K   the host expels member K
//   GET    /ip                           the caller's address as plain text
// Every path but /ip needs the API key in "X-API-Key". Refusals carry a readable Spanish text.
class HttpApi {
public:
    HttpApi(RoomTable& rooms, std::string apiKey, std::string bootId);

    // Installs the routes and handlers; the server must not outlive this object.
    void install(httplib::Server& server);

private:
    RoomTable& rooms_;
    const std::string apiKey_;
    const std::string bootId_;
};

// Bodies larger than this are refused with 413 before they are read.
inline constexpr std::size_t kMaxBodyBytes = 16 * 1024;

}  // namespace quintarel::coordinator
