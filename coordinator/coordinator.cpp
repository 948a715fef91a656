#include "coordinator/coordinator.h"

#include "common/encoding.h"
#include "common/logger.h"
#include "common/wireguard/blake2s.h"
#include "common/wireguard/mac1.h"
#include "coordinator/http_api.h"
#include "coordinator/kept_sockets.h"
#include "coordinator/relay.h"
#include "coordinator/store_writer.h"

#include <algorithm>
#include <exception>
#include <thread>

namespace quintarel::coordinator {

namespace {

constexpr std::size_t kBootIdBytes = 16;
// Handlers only take the room table's lock briefly: two event loops keep both cores busy.
constexpr unsigned kHttpThreads = 2;
// Connections arriving while the service restarts wait here: every member's watch comes back at once.
constexpr int kListenBacklog = 4096;
// The names the sockets are kept under across a restart.
constexpr std::string_view kHttpSocketName = "http";
constexpr std::string_view kRelaySocketName = "relay";

// Fails early, with a message, when the OpenSSL build lacks the BLAKE2s that the relay needs.
Status checkBlake2s() {
    try {
        wireguard::mac(wireguard::mac1KeyFor(Key{}), {});
        return {};
    } catch (const std::exception& error) {
        return fail(std::string("BLAKE2s no disponible: ") + error.what());
    }
}

}  // namespace

// Declared in the order they start; they stop in reverse, the HTTP server and relay before the table.
struct Coordinator::Parts {
    SteadyClock steadyClock;
    std::unique_ptr<RoomStore> store;
    std::unique_ptr<StoreWriter> writer;
    std::string bootId;
    std::unique_ptr<RoomTable> rooms;
    std::unique_ptr<SourceQuotas> quotas;
    std::unique_ptr<HttpApi> api;
    std::unique_ptr<Relay> relay;
    std::unique_ptr<http::Server> server;

    ~Parts() {
        server.reset();
        relay.reset();
        if (SharedStore* shared = store ? store->shared() : nullptr) {
            shared->stopFollowing();
        }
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
    Result<std::unique_ptr<RoomStore>> store = openStore(options.store);
    if (!store) {
        return fail(store.error());
    }
    parts->store = std::move(*store);
    if (options.resetState) {
        if (Status reset = parts->store->reset(); !reset) {
            return fail(reset.error());
        }
    }
    Result<StoredState> kept = parts->store->load();
    if (!kept) {
        return fail(kept.error());
    }
    parts->bootId = kept->bootId.value_or(toHex(randomBytes(kBootIdBytes)));
    if (!kept->bootId) {
        if (Status saved = parts->store->saveBootId(parts->bootId); !saved) {
            return fail(saved.error());
        }
    }
    parts->writer = std::make_unique<StoreWriter>(*parts->store, [](std::string_view line) { fatal(line); });
    parts->rooms = std::make_unique<RoomTable>(clock, options.limits, parts->writer.get(),
                                               options.relayAddress ? formatEndpoint(*options.relayAddress) : "");
    parts->rooms->restore(*kept);
    if (SharedStore* shared = parts->store->shared()) {
        shared->follow(applyingTo(*parts->rooms));
    }
    parts->quotas = std::make_unique<SourceQuotas>(clock, options.quotas);
    parts->api =
        std::make_unique<HttpApi>(*parts->rooms, *parts->quotas, options.apiKey, parts->bootId, options.watches);

    KeptSockets handedOver = options.serviceManager ? KeptSockets::fromServiceManager() : KeptSockets();
    const std::vector<SocketHandle> keptRelay = handedOver.take(kRelaySocketName, SocketKind::Datagram, options.relay);
    const std::vector<SocketHandle> keptHttp = handedOver.take(kHttpSocketName, SocketKind::Stream, options.http);
    // One receiving thread per core.
    Result<std::vector<std::unique_ptr<UdpSocket>>> relaySockets =
        keptRelay.empty() ? openUdpSockets(options.relay, std::max(1u, std::thread::hardware_concurrency()))
                          : adoptUdpSockets(keptRelay);
    if (!relaySockets) {
        return fail("no se pudo abrir el relay UDP: " + relaySockets.error());
    }
    Result<SocketHandle> listener =
        keptHttp.empty() ? openTcpListener(formatIpAddress(options.http.address), options.http.port, kListenBacklog)
                         : Result<SocketHandle>(keptHttp.front());
    for (std::size_t i = 1; i < keptHttp.size(); ++i) {
        closeSocket(keptHttp[i]);
    }
    if (!listener) {
        return fail("no se pudo abrir la API HTTP en " + formatEndpoint(options.http) + ": " + listener.error());
    }
    if (options.serviceManager) {
        std::vector<SocketHandle> relayHandles;
        for (const auto& socket : *relaySockets) {
            relayHandles.push_back(socket->handle());
        }
        for (const auto& [name, handles] :
             {std::pair{kRelaySocketName, relayHandles}, std::pair{kHttpSocketName, std::vector{*listener}}}) {
            if (Status keptNow = KeptSockets::keep(name, handles); !keptNow) {
                logf("[WARN] systemd no guarda los sockets «{}»: un reinicio los cerrará ({})", name, keptNow.error());
            }
        }
    }
    parts->relay = std::make_unique<Relay>(*parts->rooms, std::move(*relaySockets), clock,
                                           RelayOptions{.onFatal = [](std::string_view line) { fatal(line); }});

    http::ServerOptions server;
    server.listener = *listener;
    server.tlsCert = options.tlsCert;
    server.tlsKey = options.tlsKey;
    server.threads = kHttpThreads;
    server.limits = options.httpLimits;
    server.bodyTooLarge = bodyTooLargeReply();
    server.handler = [api = parts->api.get()](const http::Request& request, http::Responder responder) {
        api->serve(request, std::move(responder));
    };
    Result<std::unique_ptr<http::Server>> started = http::Server::start(std::move(server));
    if (!started) {
        return fail("no se pudo abrir la API HTTP en " + formatEndpoint(options.http) + ": " + started.error());
    }
    parts->server = std::move(*started);

    const bool tls = options.tlsCert.has_value();
    logf("[INFO] Coordinador en marcha: API {}://{}, relay UDP {}{}", tls ? "https" : "http",
         formatEndpoint({options.http.address, parts->server->port()}), formatEndpoint(parts->relay->localEndpoint()),
         keptRelay.empty() && keptHttp.empty()
             ? ""
             : fmt::format(" (sockets conservados del arranque anterior: API {}, relay {})", keptHttp.size(),
                           keptRelay.size()));
    if (options.serviceManager) {
        KeptSockets::notifyReady();
    }
    return std::unique_ptr<Coordinator>(new Coordinator(std::move(parts)));
}

Coordinator::Coordinator(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

Coordinator::~Coordinator() = default;

std::uint16_t Coordinator::httpPort() const {
    return parts_->server->port();
}

std::uint16_t Coordinator::relayPort() const {
    return parts_->relay->localEndpoint().port;
}

const std::string& Coordinator::bootId() const {
    return parts_->bootId;
}

}  // namespace quintarel::coordinator
