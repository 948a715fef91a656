/*
 * Parses the daemon's JSON report of peer routes with readRouteReport, then turns it into the
 * event data for the page with routesEventData, and checks the Spanish words and the latency
 * chosen for each member.
 */
#include "gui/daemon/route_report.h"

#include <gtest/gtest.h>

namespace quintarel::gui {
namespace {

using nlohmann::json;

// The latency follows the path in use: A is direct and gets 3.2, not its relay's 81.6, while B
// gets the relay's 82. C is still searching, so its 80 is left out. The unknown path of E, the
// entry without a key and the bare 7 are skipped without spoiling the rest, and F, absent from the
// report, gets no entry.
TEST(RouteReport, EachMembersPathInThePagesWords) {
    const std::optional<RouteReport> report = readRouteReport(R"({"direct":true,"nat":"easy","peers":[
        {"public_key":"A","path":"direct","rtt_ms":3.2,"relay_rtt_ms":81.6},
        {"public_key":"B","path":"relay","relay_rtt_ms":82},
        {"public_key":"C","path":"searching","relay_rtt_ms":80},
        {"public_key":"D","path":"relay"},
        {"public_key":"E","path":"sideways"},
        {"path":"direct"}, 7]})");
    ASSERT_TRUE(report);
    EXPECT_EQ(routesEventData(*report, {"A", "B", "C", "D", "E", "F"}, false),
              json::parse(R"({"nat":"moderado","miembros":[
                  {"pubkey":"A","ruta":"directo","latencia_ms":3.2},
                  {"pubkey":"B","ruta":"servidor","latencia_ms":82},
                  {"pubkey":"C","ruta":"buscando"},
                  {"pubkey":"D","ruta":"servidor"}]})"));
}

TEST(RouteReport, TheNatInGamersWords) {
    struct Case {
        const char* nat;
        bool publicAddress;
        const char* words;
    };
    // A public address changes the word for "easy" alone in these rows; with an empty type it
    // still gives "desconocido".
    for (const Case& c :
         {Case{"easy", true, "abierto"}, Case{"easy", false, "moderado"}, Case{"hard", false, "estricto"},
          Case{"unknown", false, "desconocido"}, Case{"", true, "desconocido"}}) {
        const auto report = readRouteReport(json{{"nat", c.nat}, {"peers", json::array()}}.dump());
        ASSERT_TRUE(report);
        EXPECT_EQ(routesEventData(*report, {}, c.publicAddress)["nat"], c.words) << c.nat;
    }
    EXPECT_FALSE(readRouteReport("404 page not found"));
    EXPECT_FALSE(readRouteReport("[]"));
}

}  // namespace
}  // namespace quintarel::gui
