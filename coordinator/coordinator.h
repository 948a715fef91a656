#pragma once

#include "common/http/server.h"
#include "common/result.h"
#include "coordinator/clock.h"
#include "coordinator/http_api.h"
#include "coordinator/room_table.h"
#include "coordinator/source_quotas.h"
#include "coordinator/udp_endpoint.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quintarel::coordinator {

struct CoordinatorOptions {
    // Port 0 on either picks a free port; the running service tells which.
    UdpEndpoint http{"0.0.0.0", 8000};
    UdpEndpoint relay{"0.0.0.0", 51820};
    // HTTPS when both are given.
    std::optional<std::filesystem::path> tlsCert;
    std::optional<std::filesystem::path> tlsKey;
    std::string apiKey;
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
    // Names this run of the service: "server_boot_id" of every room state.
    const std::string& bootId() const;

private:
    struct Parts;
    explicit Coordinator(std::unique_ptr<Parts> parts);

    std::unique_ptr<Parts> parts_;
};

}  // namespace quintarel::coordinator
