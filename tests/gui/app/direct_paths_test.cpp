// Direct paths, as the session client takes part in them: it states them in its record only when the
// setting allows them and the daemon takes them, and hands each member's candidates, read from the room
// state alone, to the daemon, again whenever they change; with a service or a daemon that offers
// nothing, the daemon gets what it always got.
#include "common/net/local_address.h"
#include "tests/gui/app/app_harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <memory>
#include <mutex>

namespace quintarel::gui {
namespace {

using nlohmann::json;
using testing::AppHarness;
using testing::FakeReply;
using testing::RecordedRequest;

constexpr std::string_view kKeyB = "QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI=";
constexpr std::string_view kRoutes =
    R"({"direct":true,"nat":"hard","peers":[{"public_key":"QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI=",)"
    R"("path":"direct","endpoint":"192.168.1.20:51820","rtt_ms":3.2,"relay_rtt_ms":81.6,"path_changes":1}]})";

struct Offer {
    const char* what;
    bool setting;       // direct_paths
    bool daemonDirect;  // its "/routes" says "direct": true; otherwise it answers 404, as an older one
    bool offered;       // the room state carries "direct": true
    bool handsCandidates;
};

class DirectPaths : public ::testing::TestWithParam<Offer> {
protected:
    void SetUp() override {
        const Offer& setup = GetParam();
        harness.directPaths = setup.setting;
        harness.daemonAnswers([direct = setup.daemonDirect](const RecordedRequest& request) {
            if (request.path == "/routes") {
                return direct ? FakeReply{200, std::string(kRoutes)} : FakeReply{404, "404 page not found\n"};
            }
            return FakeReply{200, "ok\n"};
        });
        harness.start();
        harness.useFakeCoordinator();
        own = harness.pubkey();
        harness.script.crear([](const RecordedRequest&) {
            return FakeReply{200, testing::crearReply("ABCD", "10.99.0.1", "adm", "u")};
        });
        harness.script.cerrar([](const RecordedRequest&) { return FakeReply{200, "ok"}; });
        harness.script.estado([this, offered = setup.offered](const RecordedRequest&) {
            json guest = testing::jugadorJson(kKeyB, "Bea", "10.99.0.2");
            guest["direct"] = true;
            {
                std::lock_guard lock(mu);
                guest["endpoint"] = guestEndpoint;
            }
            guest["local_addresses"] = {"192.168.1.20:51820", "127.0.0.1:51820"};
            json state = json::parse(testing::estadoReply("b1", testing::jugadorJson(own, "Ana", "10.99.0.1"),
                                                          json::array({guest})));
            if (offered) {
                state["direct"] = true;
            }
            return FakeReply{200, state.dump()};
        });
    }

    // The "candidates" of each "/add_peer" for the guest, in order; none for one without them.
    std::vector<std::vector<std::string>> candidatesHanded() {
        std::vector<std::vector<std::string>> handed;
        for (const auto& request : harness.daemon.requests("POST", "/add_peer")) {
            const json body = json::parse(request.body);
            if (body["public_key"] == kKeyB) {
                handed.push_back(body.value("candidates", std::vector<std::string>{}));
            }
        }
        return handed;
    }

    void moveGuest(std::string endpoint) {
        std::lock_guard lock(mu);
        guestEndpoint = std::move(endpoint);
    }

    std::mutex mu;
    std::string guestEndpoint = "203.0.113.9:40000";  // mu
    std::string own;
    AppHarness harness;
};

TEST_P(DirectPaths, TheRecordAndTheDaemonGetCandidatesOnlyWhenAllOfferThem) {
    const Offer& setup = GetParam();
    ASSERT_TRUE(harness.app().CrearMundo("Ana").OK);
    ASSERT_TRUE(harness.eventually([&] { return !candidatesHanded().empty(); }));

    const json record = json::parse(harness.coordinator.requests("POST", "/crear").at(0).body);
    const bool stated = setup.setting && setup.daemonDirect;
    EXPECT_EQ(record.contains("direct"), stated) << record;
    if (stated) {
        EXPECT_EQ(record["direct"], true);
        for (const std::string address : record["local_addresses"]) {
            EXPECT_TRUE(localAddress(address)) << address;
        }
    }
    EXPECT_EQ(harness.daemon.requests("POST", "/routes").size(), setup.setting ? 1u : 0u)
        << "with direct paths turned off the daemon is not even asked";

    ASSERT_TRUE(harness.eventually([&] { return !harness.events.named("sala:actualizada").empty(); }));
    if (!setup.handsCandidates) {
        EXPECT_TRUE(harness.events.named("sala:rutas").empty()) << "the page shows what it always showed";
        EXPECT_EQ(candidatesHanded(), (std::vector<std::vector<std::string>>{{}}));
        EXPECT_EQ(harness.daemon.requests("POST", "/add_peer").at(0).body.find("candidates"), std::string::npos);
        return;
    }
    // Loopback among its stated addresses is left out; the same candidates are not handed twice.
    const std::vector<std::string> first{"203.0.113.9:40000", "192.168.1.20:51820"};
    EXPECT_EQ(candidatesHanded(), (std::vector<std::vector<std::string>>{first}));
    // The page learns each member's path from the daemon's "/routes".
    ASSERT_TRUE(harness.eventually([&] { return !harness.events.named("sala:rutas").empty(); }));
    EXPECT_EQ(harness.events.named("sala:rutas").at(0),
              json::parse(R"({"nat":"estricto","miembros":[{"pubkey":")" + std::string(kKeyB) +
                          R"(","ruta":"directo","latencia_ms":3.2}]})"));
    // A new mapping of the guest's NAT, as the relay saw it: handed again with it.
    moveGuest("203.0.113.9:40001");
    ASSERT_TRUE(harness.eventually([&] { return candidatesHanded().size() >= 2; }));
    EXPECT_EQ(candidatesHanded().at(1), (std::vector<std::string>{"203.0.113.9:40001", "192.168.1.20:51820"}));
}

INSTANTIATE_TEST_SUITE_P(Offers, DirectPaths,
                         ::testing::Values(Offer{"everyone offers them", true, true, true, true},
                                           Offer{"a service that offers nothing", true, true, false, false},
                                           Offer{"an older daemon", true, false, true, false},
                                           Offer{"only through the server", false, true, true, false}),
                         [](const ::testing::TestParamInfo<Offer>& param) {
                             std::string name;
                             for (const char* c = param.param.what; *c != '\0'; ++c) {
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             }
                             return name;
                         });

}  // namespace
}  // namespace quintarel::gui
