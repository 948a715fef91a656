#pragma once

#include "common/http/server.h"
#include "coordinator/room_table.h"
#include "coordinator/room_watches.h"
#include "coordinator/source_quotas.h"

#include <memory>
#include <string>

namespace quintarel::coordinator {

// Bodies larger than this are refused with 413 before they are read.
inline constexpr std::size_t kMaxBodyBytes = 16 * 1024;

// What one client of the API can hold: requests are small and quick, so a request has 10 s to arrive
// whole and its answer 15 s to be read. Every member keeps a room watch open, so the service holds
// connections for the member cap and then some, and one address (an IPv6 /64) up to 1,024: a LAN
// party or a carrier's NAT puts many members behind one.
inline http::Limits apiLimits() {
    http::Limits limits;
    limits.maxConnections = 32768;
    limits.maxConnectionsPerAddress = 1024;
    limits.connectionMemory = 32 * 1024;
    limits.maxBodyBytes = kMaxBodyBytes;
    limits.idleTimeout = std::chrono::seconds(15);
    limits.requestDeadline = std::chrono::seconds(10);
    limits.answerDeadline = std::chrono::seconds(15);
    return limits;
}

// The reply to a body over kMaxBodyBytes.
http::Response bodyTooLargeReply();

// The HTTP side of the service:
//   POST   /crear                        player record -> code, virtual IP, admin and UDP tokens
//   POST   /unirse/<code>                player record -> virtual IP, host record, UDP token
//   GET    /estado/<code>                room state: "server_boot_id", "host", "clientes", "cambios"
//   GET    /estado/<code>?esperar=N      the room state once "cambios" differs from N, or after a wait
//   DELETE /cerrar/<code>?pubkey=K       member K leaves (the host leaving closes the room); only from
//                                        K's own source or the address of its relay binding
//   DELETE /cerrar/<code>?admin_token=T  the host closes the room
//   DELETE /cerrar/<code>?admin_token=T&pubkey=K   the host expels member K
//   GET    /ip                           the caller's address as plain text
// A room placed on a relay other than the one at the API's address carries its "relay" in the create,
// join and state replies; the others carry no such key.
// Every path but /ip needs the API key in "X-API-Key". Refusals carry a readable Spanish text.
// Creating rooms, joining and asking for codes that do not exist are counted per source address;
// past its quota a source gets 429 with the wait in "Retry-After".
class HttpApi {
public:
    // Registers itself as the room table's change listener.
    HttpApi(RoomTable& rooms, SourceQuotas& quotas, std::string apiKey, std::string bootId,
            RoomWatches::Options watches = {});

    ~HttpApi();
    HttpApi(const HttpApi&) = delete;
    HttpApi& operator=(const HttpApi&) = delete;

    // Answers every request: a room watch later, anything else at once.
    void serve(const http::Request& request, http::Responder responder);
    http::Response handle(const http::Request& request);

private:
    // A room watch's code and counter, when the request is one.
    struct WatchRequest {
        std::string code;
        std::uint64_t since = 0;
    };
    std::optional<WatchRequest> watchRequest(const http::Request& request) const;
    // The answer to `request` now; none for a watch whose room still has the counter it names.
    std::optional<http::Response> answerOrWait(const http::Request& request, const std::optional<WatchRequest>& watch);
    RoomWatches::Reading readState(std::string_view code);

    http::Response create(const http::Request& request, const std::string& source);
    http::Response join(const http::Request& request, std::string_view code, const std::string& source);
    // The room state; with `watch`, none while the room's counter is still the one it names.
    std::optional<http::Response> state(std::string_view code, const std::optional<WatchRequest>& watch);
    http::Response stateReply(std::string_view code, std::optional<std::uint64_t>* cambios);
    http::Response leave(const http::Request& request, std::string_view code, const std::string& source);

    RoomTable& rooms_;
    SourceQuotas& quotas_;
    const std::string apiKey_;
    const std::string bootId_;
    std::unique_ptr<RoomWatches> watches_;
};

}  // namespace quintarel::coordinator
