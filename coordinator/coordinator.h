#pragma once

#include "common/clock.h"
#include "common/http/server.h"
#include "common/net/endpoint.h"
#include "common/result.h"
#include "coordinator/http_api.h"
#include "coordinator/room_store.h"
#include "coordinator/room_table.h"
#include "coordinator/source_quotas.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quintarel::coordinator {

struct CoordinatorOptions {
    // Port 0 on either picks a free port; the running service tells which.
    Endpoint http{{}, 8000};
    Endpoint relay{{}, 51820};
    // HTTPS when both are given.
    std::optional<std::filesystem::path> tlsCert;
    std::optional<std::filesystem::path> tlsKey;
    std::string apiKey;
    // Where rooms, members and the boot id outlive the process.
    StoreLocation store;
    // New rooms are placed on this relay, and the replies tell clients so.
    std::optional<Endpoint> relayAddress;
    // Forgets what the store kept: the only way to a new boot id while a store keeps one.
    bool resetState = false;
    // Takes the sockets a service manager kept from the service's last run, when they are bound where
    // `http` and `relay` say, has it keep the ones in use for the next, and tells it once the service
    // is ready. Off in-process: a test's sockets are its own.
    bool serviceManager = false;
    RoomLimits limits;
    // What one HTTP client can hold, and what one source address may do.
    http::Limits httpLimits = apiLimits();
    SourceQuotaLimits quotas;
    // How long a room watch waits for a change: well under the session client's 10 s request limit.
    RoomWatches::Options watches;
    // The steady clock when none is given; otherwise it must outlive the service.
    const Clock* clock = nullptr;
};

// The coordination service in one object: the room table, the HTTP API and the UDP relay, each
// running on threads of its own from `start` until destruction. Tests start it on random ports.
class Coordinator {
public:
    static Result<std::unique_ptr<Coordinator>> start(CoordinatorOptions options);

    ~Coordinator();
    Coordinator(const Coordinator&) = delete;
    Coordinator& operator=(const Coordinator&) = delete;

    std::uint16_t httpPort() const;
    std::uint16_t relayPort() const;
    // Names the service's state: "server_boot_id" of every room state, kept across restarts on the
    // same store.
    const std::string& bootId() const;

private:
    struct Parts;
    explicit Coordinator(std::unique_ptr<Parts> parts);

    std::unique_ptr<Parts> parts_;
};

}  // namespace quintarel::coordinator
