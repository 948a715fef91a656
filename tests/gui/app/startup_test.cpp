#include "common/encoding.h"
#include "gui/app/local_ip.h"
#include "tests/gui/app/app_harness.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

namespace quintarel::gui {
namespace {

using nlohmann::json;
using testing::AppHarness;
using testing::FakeReply;
using testing::RecordedRequest;

TEST(AppStartup, InfoHasTheFiveKeysOfTheDefaultServer) {
    quintarel::testing::LogCapture log;
    AppHarness harness;
    App& app = harness.start();

    json info = app.ObtenerInfo();
    ASSERT_EQ(info.size(), 5u) << info;
    EXPECT_EQ(info["api_base"], "https://coord.example");
    EXPECT_EQ(info["server"], "coord.example");
    EXPECT_EQ(info["local_ip"], "127.0.0.1");
    EXPECT_EQ(info["public_ip"], "203.0.113.7");
    std::string pubkey = info["pubkey"];
    ASSERT_EQ(pubkey.size(), 44u);
    EXPECT_EQ(fromBase64(pubkey)->size(), 32u);

    EXPECT_TRUE(log.contains("[Quintarel] Servidor API: https://coord.example\n"));
    EXPECT_TRUE(log.contains("[Quintarel] Relay IP: 192.0.2.1:51820\n"));
    EXPECT_TRUE(log.contains("[Quintarel] PubKey WG: " + pubkey + "\n"));
    EXPECT_TRUE(log.contains("[INFO] IP pública obtenida: 203.0.113.7\n"));
}

TEST(AppStartup, EveryStartMakesANewKeyPair) {
    AppHarness first;
    AppHarness second;
    EXPECT_NE(first.start().ObtenerInfo()["pubkey"], second.start().ObtenerInfo()["pubkey"]);
}

TEST(AppStartup, UnreachableEchoServiceGivesZeroAddress) {
    quintarel::testing::LogCapture log;
    AppHarness harness;
    harness.publicIpUrl = "http://127.0.0.1:" + std::to_string(testing::unusedPort()) + "/ip";
    App& app = harness.start();

    EXPECT_EQ(app.ObtenerInfo()["public_ip"], "0.0.0.0");
    EXPECT_TRUE(log.contains("[!] No se pudo obtener la IP pública: "));
    EXPECT_TRUE(log.contains("[INFO] IP pública obtenida: 0.0.0.0\n"));
    EXPECT_FALSE(log.contains("Timeout esperando IP pública"));
}

TEST(AppStartup, EchoAnswerIsTakenWholeAndTrimmedWhateverItsStatus) {
    AppHarness harness;
    harness.echo.setHandler([](const RecordedRequest&) { return FakeReply{503, " \t198.51.100.4 \r\n"}; });
    EXPECT_EQ(harness.start().ObtenerInfo()["public_ip"], "198.51.100.4");
}

TEST(AppStartup, EchoRequestCarriesNeitherSharedHeader) {
    AppHarness harness;
    harness.start().ObtenerInfo();
    auto requests = harness.echo.requests("GET", "/ip");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].hasHeader("X-API-Key"));
    EXPECT_FALSE(requests[0].hasHeader("X-Client-Version"));
}

// A slow echo service: the wait gives up with 0.0.0.0, and the address learned later replaces it.
TEST(AppStartup, SlowEchoServiceFirstGivesZeroThenTheLearnedAddress) {
    quintarel::testing::LogCapture log;
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    AppHarness harness;
    harness.ipWait = std::chrono::milliseconds(50);
    harness.echo.setHandler([&](const RecordedRequest&) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return released; });
        return FakeReply{200, "203.0.113.9"};
    });
    App& app = harness.start();

    EXPECT_EQ(app.ObtenerInfo()["public_ip"], "0.0.0.0");
    EXPECT_TRUE(log.contains("[WARN] Timeout esperando IP pública, continuando con 0.0.0.0\n"));

    {
        std::lock_guard lock(mu);
        released = true;
    }
    cv.notify_all();
    EXPECT_TRUE(testing::eventually([&] { return app.ObtenerInfo()["public_ip"] == "203.0.113.9"; }));
}

TEST(AppStartup, WaitForThePublicIpReturnsAtOnceBeforeStartup) {
    AppHarness harness;
    App app(harness.dependencies());
    app.esperarIP();  // would block for the whole wait if it waited for a signal that does not exist yet
    SUCCEED();
}

// A call that comes before startup waits for it, and then for the public IP like any later call.
TEST(AppStartup, InfoAskedBeforeStartupWaitsForThePublicIp) {
    AppHarness harness;
    App app(harness.dependencies());
    auto info = std::async(std::launch::async, [&app] { return app.ObtenerInfo(); });
    app.startup(harness.events.emitter());
    EXPECT_EQ(info.get()["public_ip"], "203.0.113.7");
}

// Nothing of the lookup outlives App: its request is abandoned and its thread joined, so it cannot
// run during the program's exit.
TEST(AppStartup, AnUnfinishedPublicIpLookupEndsWithApp) {
    quintarel::testing::LogCapture log;
    std::mutex mu;
    std::condition_variable cv;
    bool arrived = false;
    bool released = false;
    AppHarness harness;
    harness.echo.setHandler([&](const RecordedRequest&) {
        std::unique_lock lock(mu);
        arrived = true;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
        return FakeReply{200, "203.0.113.9"};
    });
    auto app = std::make_unique<App>(harness.dependencies());
    app->startup(harness.events.emitter());
    {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return arrived; });
    }
    app.reset();
    EXPECT_TRUE(log.contains("[INFO] Búsqueda de la IP pública interrumpida al cerrar\n")) << log.text();
    EXPECT_FALSE(log.contains("IP pública obtenida"));
    {
        std::lock_guard lock(mu);
        released = true;
    }
    cv.notify_all();
}

TEST(AppStartup, SessionStateWithoutSessionHasOnlyConectado) {
    AppHarness harness;
    EXPECT_EQ(harness.start().ObtenerEstadoSesion(), json({{"conectado", false}}));
}

TEST(AppStartup, UnresolvablePrimaryKeepsTheHostNameAsRelay) {
    quintarel::testing::LogCapture log;
    AppHarness harness;
    harness.resolver = std::make_shared<testing::FakeResolver>();
    harness.start();
    EXPECT_TRUE(log.contains("[WARN] No se pudo resolver coord.example, usando como fallback\n"));
    EXPECT_TRUE(log.contains("[Quintarel] Relay IP: coord.example:51820\n"));
}

TEST(AppStartup, MissingTokenFileDoesNotStopStartup) {
    quintarel::testing::LogCapture log;
    AppHarness harness;
    std::filesystem::remove(harness.dir.path() / "quintarel_daemon.token");
    EXPECT_EQ(harness.start().ObtenerEstadoSesion()["conectado"], false);
    EXPECT_TRUE(log.contains("[WARN] No se pudo leer token: "));
}

TEST(LocalIP, RouteToTheProbeGivesTheLocalAddress) {
    testing::FakeResolver resolver;
    EXPECT_EQ(getLocalIP("127.0.0.1:80", resolver), "127.0.0.1");
    EXPECT_TRUE(resolver.asked().empty()) << "an address literal needs no lookup";
}

TEST(LocalIP, AProbeNameIsLookedUpThroughTheResolver) {
    testing::FakeResolver resolver;
    resolver.answer("probe.example", std::vector<std::string>{"2001:db8::1", "127.0.0.1"});
    EXPECT_EQ(getLocalIP("probe.example:80", resolver), "127.0.0.1");
    EXPECT_EQ(resolver.asked(), std::vector<std::string>{"probe.example"});
}

TEST(LocalIP, UnusableProbeGivesLoopbackAndAWarning) {
    quintarel::testing::LogCapture log;
    testing::FakeResolver resolver;
    EXPECT_EQ(getLocalIP("not-an-address", resolver), kLocalIPWithoutRoute);
    EXPECT_TRUE(log.contains("[WARN] No se pudo determinar la IP local: "));
}

}  // namespace
}  // namespace quintarel::gui
