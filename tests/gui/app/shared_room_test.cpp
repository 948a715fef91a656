#include "tests/gui/app/app_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>

namespace quintarel::gui {
namespace {

using nlohmann::json;
using testing::AppHarness;
using testing::FakeReply;
using testing::RecordedRequest;

// A coordination service with real rooms: one room, its host and its clients, kept as they come and go.
class RoomService {
public:
    RoomService() {
        server_.setHandler([this](const RecordedRequest& request) { return handle(request); });
    }

    std::string baseURL() const { return server_.baseURL(); }

private:
    FakeReply handle(const RecordedRequest& request) {
        std::lock_guard lock(mu_);
        if (request.method == "POST" && request.path == "/crear") {
            host_ = json::parse(request.body);
            host_["virtual_ip"] = "10.99.0.1";
            open_ = true;
            return FakeReply{200, testing::crearReply("SALA", "10.99.0.1", "adm", "udp")};
        }
        if (!open_ || !request.path.ends_with("/SALA")) {
            return FakeReply{404, "sala no encontrada\n"};
        }
        if (request.method == "POST") {
            json client = json::parse(request.body);
            client["virtual_ip"] = "10.99.0." + std::to_string(clients_.size() + 2);
            clients_.push_back(client);
            return FakeReply{200, testing::unirseReply(client["virtual_ip"].get<std::string>(), host_, "udp")};
        }
        if (request.method == "GET") {
            return FakeReply{200, testing::estadoReply("boot-1", host_, clients_)};
        }
        std::string key = request.params.contains("pubkey") ? request.params.at("pubkey") : "";
        if (key == host_["pubkey"]) {
            open_ = false;
        }
        for (auto it = clients_.begin(); it != clients_.end();) {
            it = (*it)["pubkey"] == key ? clients_.erase(it) : it + 1;
        }
        return FakeReply{200, "ok"};
    }

    std::mutex mu_;
    json host_;
    json clients_ = json::array();
    bool open_ = false;
    testing::FakeHttpServer server_;
};

std::size_t countNamed(const std::vector<std::pair<std::string, json>>& events, std::string_view name) {
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [&](const auto& event) { return event.first == name; }));
}

std::set<std::string> peersOf(const AppHarness& harness) {
    std::set<std::string> keys;
    for (const auto& request : harness.daemon.requests("POST", "/add_peer")) {
        keys.insert(json::parse(request.body)["public_key"].get<std::string>());
    }
    return keys;
}

// A host and two guests in one room: every daemon ends up with every other member as its peer, each
// handed once, and the host's leave closes the room for the guests.
TEST(SharedRoom, DaemonsKeepThePeersInStep) {
    RoomService service;
    auto clock = std::make_shared<testing::FakeClock>();
    AppHarness host;
    AppHarness ana;
    AppHarness bea;
    for (AppHarness* member : {&host, &ana, &bea}) {
        member->sharedCoordinator = service.baseURL();
        member->clock = clock;
        member->start();
        member->useFakeCoordinator();
    }
    std::string hostKey = host.pubkey();
    std::string anaKey = ana.pubkey();
    std::string beaKey = bea.pubkey();

    ASSERT_TRUE(host.app().CrearMundo("Host").OK);
    ResultadoConexion anaJoined = ana.app().UnirseAMundo("sala", "Ana");
    ASSERT_TRUE(anaJoined.OK) << anaJoined.Error;
    ResultadoConexion beaJoined = bea.app().UnirseAMundo("SALA", "Bea");
    ASSERT_TRUE(beaJoined.OK) << beaJoined.Error;
    EXPECT_EQ(anaJoined.VirtualIP, "10.99.0.2");
    EXPECT_EQ(beaJoined.VirtualIP, "10.99.0.3");

    EXPECT_TRUE(host.eventually([&] {
        return peersOf(host) == std::set<std::string>{anaKey, beaKey} &&
               peersOf(ana) == std::set<std::string>{hostKey, beaKey} &&
               peersOf(bea) == std::set<std::string>{hostKey, anaKey};
    }));
    // Further refreshes hand nobody again.
    std::size_t seen = host.events.named("sala:actualizada").size();
    ASSERT_TRUE(host.events.waitFor(
        [&](const auto& events) { return countNamed(events, "sala:actualizada") >= seen + 3; }));
    for (AppHarness* member : {&host, &ana, &bea}) {
        EXPECT_EQ(member->daemon.requests("POST", "/add_peer").size(), 2u);
    }

    EXPECT_EQ(host.app().Desconectar(), json({{"ok", true}}));
    for (AppHarness* guest : {&ana, &bea}) {
        ASSERT_TRUE(guest->events.waitFor([](const auto& events) { return countNamed(events, "sala:cerrada") > 0; }));
        EXPECT_EQ(guest->events.named("sala:cerrada").at(0), json({{"motivo", "Sala cerrada."}}));
        EXPECT_EQ(guest->app().ObtenerEstadoSesion(), json({{"conectado", false}}));
    }
}

}  // namespace
}  // namespace quintarel::gui
