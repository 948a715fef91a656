#include "tests/gui/app/app_harness.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

namespace quintarel::gui {
namespace {

using nlohmann::json;
using testing::AppHarness;

class ServerSelection : public ::testing::Test {
protected:
    ServerSelection() { harness.routeSecondaryToFake = false; }

    AppHarness harness;
};

TEST_F(ServerSelection, RefusesAnythingButTheTwoIdentifiersByteForByte) {
    App& app = harness.start();
    json before = app.ObtenerInfo();
    for (std::string serverId : {"COORD.EXAMPLE", "https://coord.example", " coord.example", "coord.example ", "",
                                 "127.0.0.1:8000", "127.0.0.01"}) {
        SCOPED_TRACE(serverId);
        EXPECT_EQ(app.CambiarServidor(serverId), json({{"ok", false}, {"error", "Servidor no válido"}}));
    }
    EXPECT_EQ(app.ObtenerInfo(), before);
}

TEST_F(ServerSelection, SecondaryIsPlainHttpOnPort8000WithoutALookup) {
    quintarel::testing::LogCapture log;
    App& app = harness.start();
    int lookupsAtStart = harness.resolver->lookups();

    json result = app.CambiarServidor("127.0.0.1");
    EXPECT_EQ(result, json({{"ok", true},
                            {"api_base", "http://127.0.0.1:8000"},
                            {"relay_ip", "127.0.0.1:51820"},
                            {"server", "127.0.0.1"}}));
    EXPECT_EQ(harness.resolver->lookups(), lookupsAtStart);
    EXPECT_TRUE(log.contains("[Servidor] Cambiado a 127.0.0.1 (API: http://127.0.0.1:8000, Relay: 127.0.0.1:51820)\n"));
    json info = app.ObtenerInfo();
    EXPECT_EQ(info["api_base"], "http://127.0.0.1:8000");
    EXPECT_EQ(info["server"], "127.0.0.1");
}

TEST_F(ServerSelection, PrimaryIsLookedUpAgainOnEverySwitch) {
    App& app = harness.start();
    app.CambiarServidor("127.0.0.1");
    harness.resolver->answer("coord.example", {"2001:db8::7", "198.51.100.20", "198.51.100.21"});

    json result = app.CambiarServidor("coord.example");
    EXPECT_EQ(result["api_base"], "https://coord.example");
    EXPECT_EQ(result["relay_ip"], "198.51.100.20:51820");
    EXPECT_EQ(result["server"], "coord.example");

    harness.resolver->answer("coord.example", {"198.51.100.30"});
    EXPECT_EQ(app.CambiarServidor("coord.example")["relay_ip"], "198.51.100.30:51820");
}

TEST_F(ServerSelection, UnresolvablePrimaryKeepsTheNameWithAWarning) {
    quintarel::testing::LogCapture log;
    App& app = harness.start();
    harness.resolver->answer("coord.example", {});
    EXPECT_EQ(app.CambiarServidor("coord.example")["relay_ip"], "coord.example:51820");
    EXPECT_TRUE(log.contains("[WARN] No se pudo resolver coord.example, usando como fallback\n"));
}

}  // namespace
}  // namespace quintarel::gui
