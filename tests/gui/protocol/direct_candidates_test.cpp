/*
 * Pins the three places where direct paths show up in the protocol. A member states them in its
 * own encoded record, the service offers them in the room state, and a peer's candidates are drawn
 * from that peer's record. The last check runs normalizarJugador before directCandidates, so it
 * covers both the reading of raw JSON and the filtering of addresses.
 */
#include "gui/protocol/direct_candidates.h"
#include "gui/protocol/room_state.h"

#include <gtest/gtest.h>

namespace quintarel::gui {
namespace {

using nlohmann::json;

TEST(DirectPaths, AMemberStatesThemOnlyWhenItTakesThem) {
    JugadorReq player = makeJugadorReq("PK", "Ana", "192.168.1.5", "0.0.0.0");
    EXPECT_EQ(encodeJugadorReq(player).find("direct"), std::string::npos) << "the record every service knows";
    player.Direct = true;
    player.LocalAddresses = {"192.168.1.5:51820", "[2001:db8::5]:51820"};
    // The whole text is compared, so the two added keys must follow the older five in this order.
    // The port in endpoint_local comes from makeJugadorReq, which was given the bare address.
    EXPECT_EQ(
        encodeJugadorReq(player),
        R"({"pubkey":"PK","nombre":"Ana","endpoint":"","endpoint_local":"192.168.1.5:51820","public_ip":"0.0.0.0",)"
        R"("direct":true,"local_addresses":["192.168.1.5:51820","[2001:db8::5]:51820"]})");
}

TEST(DirectPaths, TheServiceOffersThemWithATrueDirect) {
    // Just a JSON boolean true counts: the string "true" and the number 1 are both read as no
    // offer.
    for (const auto& [state, offered] : std::vector<std::pair<const char*, bool>>{
             {R"({"cambios":3,"direct":true})", true},
             {R"({"cambios":3})", false},
             {R"({"direct":"true"})", false},
             {R"({"direct":1})", false},
             {R"({"direct":false})", false},
         }) {
        EXPECT_EQ(offersDirectPaths(json::parse(state)), offered) << state;
    }
}

// The candidates come from the member's record in the room state alone: its relay-observed endpoint
// and the local addresses it stated, only those a peer may be tried at.
TEST(DirectPaths, CandidatesOfAMemberFromItsRecord) {
    struct Case {
        const char* record;
        std::vector<std::string> candidates;
    };
    // Expected lists are in order, endpoint first. Repeats collapse and 2001:DB8 comes back in
    // lower case. A public address stated as local is dropped, as are loopback, link-local,
    // multicast and non-string entries. In the last row the fifth local address is cut, leaving
    // four beside the endpoint.
    const Case cases[] = {
        {R"({"endpoint":"203.0.113.9:40000","local_addresses":["192.168.1.20:51820"]})", {}},
        {R"({"direct":"sí","endpoint":"203.0.113.9:40000"})", {}},
        {R"({"direct":true,"endpoint":"203.0.113.9:40000"})", {"203.0.113.9:40000"}},
        {R"({"direct":true,"endpoint":"203.0.113.9:40000","local_addresses":["192.168.1.20:51820","[2001:DB8::5]:51820"]})",
         {"203.0.113.9:40000", "192.168.1.20:51820", "[2001:db8::5]:51820"}},
        {R"({"direct":true,"endpoint":"","local_addresses":["192.168.1.20:51820","192.168.1.20:51820"]})",
         {"192.168.1.20:51820"}},
        {R"({"direct":true,"endpoint":"127.0.0.1:40000","local_addresses":["127.0.0.1:51820","10.99.0.2:51820",
            "203.0.113.5:51820","[fe80::1]:51820","224.0.0.1:51820",7,"vecino:51820"]})",
         {}},
        {R"({"direct":true,"endpoint":"203.0.113.9:40000","local_addresses":["10.0.0.1:1","10.0.0.2:1","10.0.0.3:1",
            "10.0.0.4:1","10.0.0.5:1"]})",
         {"203.0.113.9:40000", "10.0.0.1:1", "10.0.0.2:1", "10.0.0.3:1", "10.0.0.4:1"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(directCandidates(normalizarJugador(json::parse(c.record), kRoleClient)), c.candidates) << c.record;
    }
}

}  // namespace
}  // namespace quintarel::gui
