#pragma once

#include "gui/app/app.h"
#include "tests/gui/app/fake_http_server.h"
#include "tests/support/temp_dir.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quintarel::gui::testing {

inline constexpr std::string_view kPrimaryHost = "coord.example";
inline constexpr std::string_view kSecondaryAddr = "127.0.0.1";
inline constexpr std::string_view kApiKey = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlq";
inline constexpr std::string_view kDaemonToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Answers name lookups from a table; a name that is not in it fails.
class FakeResolver final : public NameResolver {
public:
    void answer(std::string host, std::vector<std::string> addresses);
    Result<std::vector<std::string>> lookup(std::string_view host) override;
    int lookups() const;

private:
    mutable std::mutex mu_;
    std::map<std::string, std::vector<std::string>, std::less<>> table_;
    int lookups_ = 0;
};

// The events that App sends to the page, in order.
class EventLog {
public:
    EventEmitter emitter();
    std::vector<std::pair<std::string, nlohmann::json>> events() const;
    std::vector<nlohmann::json> named(std::string_view name) const;
    // Waits (bounded) until `enough` holds for the events received so far.
    bool waitFor(const std::function<bool(const std::vector<std::pair<std::string, nlohmann::json>>&)>& enough);

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::pair<std::string, nlohmann::json>> events_;
};

using quintarel::testing::TempDir;

// Polls `condition` until it holds or a generous deadline passes; for outcomes of background tasks.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds deadline = std::chrono::milliseconds(10'000));

// Coordination-service replies, adjustable by the test while App runs. Unscripted requests get 404.
class CoordinatorScript {
public:
    using Handler = std::function<FakeReply(const RecordedRequest&)>;

    // Routes the fake server's requests: POST /crear, POST /unirse/..., GET /estado/..., DELETE /cerrar/...
    void install(FakeHttpServer& server);
    void crear(Handler handler);
    void unirse(Handler handler);
    void estado(Handler handler);
    void cerrar(Handler handler);

private:
    std::mutex mu_;
    Handler crear_;
    Handler unirse_;
    Handler estado_;
    Handler cerrar_;
};

// JSON texts of the coordination service.
nlohmann::json jugadorJson(std::string_view pubkey, std::string_view nombre, std::string_view virtualIP);
std::string crearReply(std::string_view codigo, std::string_view virtualIP, std::string_view adminToken,
                       std::string_view udpToken);
std::string unirseReply(std::string_view virtualIP, const nlohmann::json& host, std::string_view udpToken);
std::string estadoReply(std::string_view bootId, const nlohmann::json& host, const nlohmann::json& clientes);

// Decides the fate of a request of the shared HTTP client before it leaves: an answer or an error
// stands for the reply (or its absence); none lets the request go to its server.
using Interceptor = std::function<std::optional<Result<HttpResponse>>(const HttpRequest&)>;

// App wired to fakes on loopback: a coordination service, a daemon with its token file, a public-IP
// echo service and a resolver. Short times throughout. The secondary server leads to the fake
// coordination service unless `routeSecondaryToFake` is cleared before start().
class AppHarness {
public:
    AppHarness();
    ~AppHarness();

    AppDependencies dependencies();
    // Makes App and runs its startup hook.
    App& start();
    // Switches App to the fake coordination service.
    void useFakeCoordinator();
    App& app() { return *app_; }
    std::string pubkey() { return app_->ObtenerInfo()["pubkey"]; }
    void intercept(Interceptor interceptor);

    // The daemon's default answers: 200 to everything; the token file holds kDaemonToken.
    void daemonAnswers(std::function<FakeReply(const RecordedRequest&)> handler) {
        daemon.setHandler(std::move(handler));
    }

    // Declared first: the servers' threads use it until they stop.
    CoordinatorScript script;
    FakeHttpServer coordinator;
    FakeHttpServer daemon;
    FakeHttpServer echo;
    std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
    TempDir dir;
    EventLog events;
    bool routeSecondaryToFake = true;
    // When set, the secondary server leads here instead of to `coordinator`: several Apps, one service.
    std::string sharedCoordinator;
    std::chrono::milliseconds ipWait{2000};
    std::chrono::milliseconds pollPeriod{40};
    std::chrono::milliseconds httpTimeout{3000};
    std::string publicIpUrl;

private:
    struct InterceptorSlot {
        std::mutex mu;
        Interceptor interceptor;
    };
    std::shared_ptr<InterceptorSlot> interceptor_ = std::make_shared<InterceptorSlot>();
    std::unique_ptr<App> app_;
};

}  // namespace quintarel::gui::testing
