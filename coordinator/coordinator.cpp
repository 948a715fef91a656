#include "coordinator/coordinator.h"

#include "common/encoding.h"
#include "common/logger.h"
#include "coordinator/http_api.h"
#include "coordinator/listen_socket.h"
#include "coordinator/relay.h"
#include "coordinator/wireguard_message.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <thread>

namespace quintarel::coordinator {

namespace {

constexpr std::size_t kBootIdBytes = 16;

// Fails early, with a message, when the OpenSSL build lacks the BLAKE2s that the relay needs.
Status checkBlake2s() {
    try {
        computeMac1(mac1KeyFor(Key{}), {});
        return {};
    } catch (const std::exception& error) {
        return fail(std::string("BLAKE2s no disponible: ") + error.what());
    }
}

std::unique_ptr<httplib::Server> makeServer(const CoordinatorOptions& options) {
    if (options.tlsCert && options.tlsKey) {
        return std::make_unique<httplib::SSLServer>(options.tlsCert->c_str(), options.tlsKey->c_str());
    }
    return std::make_unique<httplib::Server>();
}

}  // namespace

// Declared in the order they start; they stop in reverse, the HTTP server and relay before the table.
struct Coordinator::Parts {
    SteadyClock steadyClock;
    std::string bootId;
    std::unique_ptr<RoomTable> rooms;
    std::unique_ptr<HttpApi> api;
    std::unique_ptr<httplib::Server> server;
    std::uint16_t httpPort = 0;
    std::unique_ptr<Relay> relay;
    std::thread serverThread;
    std::atomic<bool> listenEnded{false};

    ~Parts() {
        if (server) {
            server->stop();
        }
        if (serverThread.joinable()) {
            serverThread.join();
        }
        relay.reset();
    }
};

Result<std::unique_ptr<Coordinator>> Coordinator::start(CoordinatorOptions options) {
    if (options.apiKey.empty()) {
        return fail("falta la API key");
    }
    if (options.tlsCert.has_value() != options.tlsKey.has_value()) {
        return fail("--tls-cert y --tls-key van juntos");
    }
    if (Status blake = checkBlake2s(); !blake) {
        return fail(blake.error());
    }
    auto parts = std::make_unique<Parts>();
    const Clock& clock = options.clock != nullptr ? *options.clock : parts->steadyClock;
    parts->bootId = toHex(randomBytes(kBootIdBytes));
    parts->rooms = std::make_unique<RoomTable>(clock, options.limits);
    parts->api = std::make_unique<HttpApi>(*parts->rooms, options.apiKey, parts->bootId);

    // One receiving thread per core.
    Result<std::vector<std::unique_ptr<UdpSocket>>> relaySockets =
        openUdpSockets(options.relay, std::max(1u, std::thread::hardware_concurrency()));
    if (!relaySockets) {
        return fail("no se pudo abrir el relay UDP: " + relaySockets.error());
    }
    parts->server = makeServer(options);
    if (!parts->server->is_valid()) {
        return fail("no se pudo cargar el certificado o la clave TLS");
    }
    parts->api->install(*parts->server);
    // The library's default shares the port (SO_REUSEPORT) with whoever else listens on it.
    parts->server->set_socket_options(setListenSocketOptions);
    if (options.http.port == 0) {
        const int port = parts->server->bind_to_any_port(options.http.address);
        if (port <= 0) {
            return fail("no se pudo escuchar HTTP en " + options.http.text());
        }
        parts->httpPort = static_cast<std::uint16_t>(port);
    } else {
        if (!parts->server->bind_to_port(options.http.address, options.http.port)) {
            return fail("no se pudo escuchar HTTP en " + options.http.text());
        }
        parts->httpPort = options.http.port;
    }

    parts->relay = std::make_unique<Relay>(*parts->rooms, std::move(*relaySockets), clock,
                                           RelayOptions{.onFatal = [](std::string_view line) { fatal(line); }});
    parts->serverThread = std::thread([p = parts.get()] {
        p->server->listen_after_bind();
        p->listenEnded = true;
    });
    // The server only stops once it runs; a service stopped at once must not leave it listening.
    while (!parts->server->is_running() && !parts->listenEnded) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    const bool tls = options.tlsCert.has_value();
    logf("[INFO] Coordinador en marcha: API {}://{}, relay UDP {}", tls ? "https" : "http",
         UdpEndpoint{options.http.address, parts->httpPort}.text(), parts->relay->localEndpoint().text());
    return std::unique_ptr<Coordinator>(new Coordinator(std::move(parts)));
}

Coordinator::Coordinator(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

Coordinator::~Coordinator() = default;

std::uint16_t Coordinator::httpPort() const {
    return parts_->httpPort;
}

std::uint16_t Coordinator::relayPort() const {
    return parts_->relay->localEndpoint().port;
}

const std::string& Coordinator::bootId() const {
    return parts_->bootId;
}

}  // namespace quintarel::coordinator
