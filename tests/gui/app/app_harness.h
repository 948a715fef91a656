#pragma once

#include "gui/app/app.h"
#include "tests/support/coordinator_script.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/fake_resolver.h"
#include "tests/support/temp_dir.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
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

using quintarel::testing::CoordinatorScript;
using quintarel::testing::FakeClock;
using quintarel::testing::FakeHttpServer;
using quintarel::testing::FakeReply;
using quintarel::testing::FakeResolver;
using quintarel::testing::RecordedRequest;
using quintarel::testing::TempDir;
using quintarel::testing::unusedPort;

// Polls `condition` until it holds or a generous deadline passes; for outcomes of background tasks.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds deadline = std::chrono::milliseconds(10'000));

// The events that App sends to the page, in order.
class EventLog {
public:
    // Time moves on `clock` while a wait finds too few events, so that the tasks that send them go on.
    explicit EventLog(const std::shared_ptr<FakeClock>& clock) : clock_(clock) {}

    EventEmitter emitter();
    std::vector<std::pair<std::string, nlohmann::json>> events() const;
    std::vector<nlohmann::json> named(std::string_view name) const;
    // Waits (bounded) until `enough` holds for the events received so far.
    bool waitFor(const std::function<bool(const std::vector<std::pair<std::string, nlohmann::json>>&)>& enough);

private:
    const std::shared_ptr<FakeClock>& clock_;
    mutable std::mutex mu_;
    std::vector<std::pair<std::string, nlohmann::json>> events_;
};

// JSON texts of the coordination service.
nlohmann::json jugadorJson(std::string_view pubkey, std::string_view name, std::string_view virtualIP);
std::string crearReply(std::string_view code, std::string_view virtualIP, std::string_view adminToken,
                       std::string_view udpToken);
std::string unirseReply(std::string_view virtualIP, const nlohmann::json& host, std::string_view udpToken);
std::string estadoReply(std::string_view bootId, const nlohmann::json& host, const nlohmann::json& clients);

// Decides the fate of a request of the shared HTTP client before it leaves: an answer or an error
// stands for the reply (or its absence); none lets the request go to its server.
using Interceptor = std::function<std::optional<Result<HttpResponse>>(const HttpRequest&)>;

// App wired to fakes on loopback: a coordination service, a daemon with its token file, a public-IP
// echo service, a resolver and a clock. The polling task's time stands still but while a test waits for
// an outcome (eventually, events.waitFor), when it moves on from deadline to deadline; other waits are
// short. The secondary server leads to the fake coordination service unless `routeSecondaryToFake` is
// cleared before start().
class AppHarness {
public:
    AppHarness();
    ~AppHarness();

    AppDependencies dependencies();
    // Makes App and runs its startup hook.
    App& start();
    // Drops App as a crash would: no shutdown hook, so nothing is left; start() makes the next one.
    void endWithoutShutdown() { app_.reset(); }
    // Where App keeps its session record.
    std::filesystem::path sessionFile() const { return dir.path() / "state" / "session.json"; }
    // Switches App to the fake coordination service.
    void useFakeCoordinator();
    App& app() { return *app_; }
    std::string pubkey() { return app_->ObtenerInfo()["pubkey"]; }
    void intercept(Interceptor interceptor);
    // Polls `condition` as the free function does, moving the clock on while it does not hold.
    bool eventually(const std::function<bool()>& condition);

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
    // Several harnesses may share one, set before start(), to run one room in one time.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    TempDir dir;
    EventLog events{clock};
    bool routeSecondaryToFake = true;
    // When set, the secondary server leads here instead of to `coordinator`: several Apps, one service.
    std::string sharedCoordinator;
    std::chrono::milliseconds ipWait{2000};
    std::chrono::milliseconds pollPeriod{40};
    // The calendar time App compares the daemon's handshake times with.
    std::chrono::system_clock::time_point wallNow{std::chrono::seconds(1'800'000'000)};
    std::chrono::milliseconds httpTimeout{3000};
    std::string publicIpUrl;
    // The setting that allows direct paths to the other members.
    bool directPaths = true;

private:
    struct InterceptorSlot {
        std::mutex mu;
        Interceptor interceptor;
    };
    std::shared_ptr<InterceptorSlot> interceptor_ = std::make_shared<InterceptorSlot>();
    std::unique_ptr<App> app_;
};

}  // namespace quintarel::gui::testing
