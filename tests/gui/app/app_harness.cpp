#include "tests/gui/app/app_harness.h"

#include "gui/net/curl_transport.h"
#include "gui/net/http_clients.h"

#include <fstream>
#include <random>
#include <thread>
#include <unistd.h>

namespace quintarel::gui::testing {

EventEmitter EventLog::emitter() {
    return [this](const std::string& name, const nlohmann::json& data) {
        std::lock_guard lock(mu_);
        events_.emplace_back(name, data);
    };
}

std::vector<std::pair<std::string, nlohmann::json>> EventLog::events() const {
    std::lock_guard lock(mu_);
    return events_;
}

std::vector<nlohmann::json> EventLog::named(std::string_view name) const {
    std::vector<nlohmann::json> out;
    for (const auto& [event, data] : events()) {
        if (event == name) {
            out.push_back(data);
        }
    }
    return out;
}

bool EventLog::waitFor(const std::function<bool(const std::vector<std::pair<std::string, nlohmann::json>>&)>& enough) {
    return eventually([&] { return clock_->holdsOrAdvance([&] { return enough(events()); }); });
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

nlohmann::json jugadorJson(std::string_view pubkey, std::string_view name, std::string_view virtualIP) {
    return {{"pubkey", pubkey},
            {"nombre", name},
            {"virtual_ip", virtualIP},
            {"endpoint", "198.51.100.99:40000"},
            {"endpoint_local", "192.168.1.50:51820"},
            {"public_ip", "198.51.100.99"}};
}

std::string crearReply(std::string_view code, std::string_view virtualIP, std::string_view adminToken,
                       std::string_view udpToken) {
    return nlohmann::json{
        {"codigo", code}, {"virtual_ip", virtualIP}, {"admin_token", adminToken}, {"udp_token", udpToken}}
        .dump();
}

std::string unirseReply(std::string_view virtualIP, const nlohmann::json& host, std::string_view udpToken) {
    return nlohmann::json{{"codigo", "IGNORED"}, {"virtual_ip", virtualIP}, {"host", host}, {"udp_token", udpToken}}
        .dump();
}

std::string estadoReply(std::string_view bootId, const nlohmann::json& host, const nlohmann::json& clients) {
    nlohmann::json state = nlohmann::json::object();
    if (!bootId.empty()) {
        state["server_boot_id"] = bootId;
    }
    if (!host.is_null()) {
        state["host"] = host;
    }
    if (!clients.is_null()) {
        state["clientes"] = clients;
    }
    return state.dump();
}

namespace {

class InterceptingTransport final : public HttpTransport {
public:
    InterceptingTransport(std::shared_ptr<HttpTransport> inner, std::function<Interceptor()> current)
        : inner_(std::move(inner)), current_(std::move(current)) {}

    Result<HttpResponse> send(const HttpRequest& request) override {
        if (Interceptor interceptor = current_()) {
            if (auto outcome = interceptor(request)) {
                return *outcome;
            }
        }
        return inner_->send(request);
    }

private:
    std::shared_ptr<HttpTransport> inner_;
    std::function<Interceptor()> current_;
};

}  // namespace

bool AppHarness::eventually(const std::function<bool()>& condition) {
    return testing::eventually([&] { return clock->holdsOrAdvance(condition); });
}

void AppHarness::intercept(Interceptor interceptor) {
    std::lock_guard lock(interceptor_->mu);
    interceptor_->interceptor = std::move(interceptor);
}

AppHarness::AppHarness() {
    script.install(coordinator);
    echo.setHandler([](const RecordedRequest&) { return FakeReply{200, "203.0.113.7\n"}; });
    daemon.setHandler([](const RecordedRequest&) { return FakeReply{200, "ok\n"}; });
    resolver->answer(std::string(kPrimaryHost), {"192.0.2.1"});
    std::ofstream(dir.path() / "quintarel_daemon.token") << kDaemonToken << "\n";
    publicIpUrl = echo.baseURL() + "/ip";
}

AppHarness::~AppHarness() { app_.reset(); }

AppDependencies AppHarness::dependencies() {
    AppDependencies deps;
    deps.settings = Settings{.apiKey = std::string(kApiKey),
                             .primaryHost = std::string(kPrimaryHost),
                             .secondaryAddr = std::string(kSecondaryAddr),
                             .publicIpUrl = publicIpUrl,
                             .routeProbe = "127.0.0.1:80",
                             .directPaths = directPaths};
    deps.sharedHttpClient = [timeout = httpTimeout, slot = interceptor_] {
        return std::make_shared<InterceptingTransport>(makeSharedHttpClient(std::string(kApiKey), timeout), [slot] {
            std::lock_guard lock(slot->mu);
            return slot->interceptor;
        });
    };
    // Direct, whatever proxy the test machine's environment names.
    deps.publicIpClient = [] { return std::make_shared<CurlTransport>(CurlTransportOptions{}); };
    deps.resolver = resolver;
    deps.sessionFile = sessionFile();
    deps.baseURLForServer = [fake = sharedCoordinator.empty() ? coordinator.baseURL() : sharedCoordinator,
                             route = routeSecondaryToFake](
                                const ServerList& servers, std::string_view serverId) -> std::optional<std::string> {
        if (route && serverId == servers.secondaryAddr) {
            return fake;
        }
        return baseURLForServer(servers, serverId);
    };
    deps.daemon.apiBase = daemon.baseURL();
    deps.daemon.tokenPath = [path = dir.path() / "quintarel_daemon.token"] { return path; };
    deps.ipWait = ipWait;
    deps.pollPeriod = pollPeriod;
    deps.clock = clock;
    deps.wallClock = [now = wallNow] { return now; };
    deps.helloPort = 0;
    deps.helloGap = std::chrono::milliseconds(1);
    return deps;
}

App& AppHarness::start() {
    app_ = std::make_unique<App>(dependencies());
    app_->startup(events.emitter());
    return *app_;
}

void AppHarness::useFakeCoordinator() { app_->CambiarServidor(std::string(kSecondaryAddr)); }

}  // namespace quintarel::gui::testing
