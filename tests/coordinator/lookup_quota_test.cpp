#include "coordinator/http_api.h"
#include "common/encoding.h"
#include "common/keys.h"
#include "support/log_capture.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace quintarel::coordinator {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

// The API as a member or a walker reaches it, from the address given, on the table's own clock.
struct Api {
    ::quintarel::testing::LogCapture logs;
    FakeClock clock;
    RoomTable rooms{clock};
    SourceQuotas quotas{clock, SourceQuotaLimits{}};
    HttpApi api{rooms, quotas, "k", "boot"};

    int read(const std::string& code, const std::string& from) {
        http::Request request;
        request.method = "GET";
        request.path = "/estado/" + code;
        request.headers.push_back({"X-API-Key", "k"});
        request.peerAddress = from;
        return api.handle(request).status;
    }
    std::string create(const std::string& from) {
        http::Request request;
        request.method = "POST";
        request.path = "/crear";
        request.headers.push_back({"X-API-Key", "k"});
        request.body = nlohmann::json{{"pubkey", toBase64(generateKeyPair().publicKey)}, {"nombre", "Ana"}}.dump();
        request.peerAddress = from;
        const http::Response reply = api.handle(request);
        EXPECT_EQ(reply.status, 200) << reply.body;
        return nlohmann::json::parse(reply.body)["codigo"];
    }
};

// A code that no room has: the table's codes are four letters long.
std::string missing(int i) {
    return "ZZZ" + std::to_string(i % 10);
}

TEST(LookupQuota, AWalkerInTheSameSlash48DoesNotLockAMemberOutOfItsRoom) {
    Api a;
    const std::string member = "2001:db8:1:1::10";
    const std::string walker = "2001:db8:1:ffff::66";
    const std::string code = a.create(member);
    for (int i = 0; i < 60; ++i) {
        a.read(missing(i), walker);
    }
    EXPECT_EQ(a.read(missing(0), walker), 429) << "the walker has used up its own budget";
    int refused = 0;
    for (int t = 0; t < 60; ++t) {  // ten minutes, the walker trying every 10 s
        a.clock.advance(10s);
        a.read(missing(t), walker);
        refused += a.read(code, member) != 200;
    }
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(a.read(code, "198.51.100.99"), 200) << "the room is still open";
}

// A member refused for its own misses still keeps its room in use.
TEST(LookupQuota, ARoomReadByARefusedMemberIsNotClosedAsAbandoned) {
    Api a;
    const std::string member = "198.51.100.10";
    const std::string code = a.create(member);
    for (int i = 0; i < 60; ++i) {
        a.read(missing(i), member);
    }
    int refused = 0;
    for (int t = 0; t < 60; ++t) {  // ten minutes, far past the three an unread room lasts
        a.clock.advance(10s);
        a.read(missing(t), member);
        refused += a.read(code, member) == 429;
    }
    EXPECT_EQ(refused, 60) << "the refusal itself is unchanged";
    EXPECT_EQ(a.read(code, "198.51.100.99"), 200);
    EXPECT_FALSE(a.logs.contains("abandonada"));
}

// Forty addresses keep the service's budget of misses empty; a member whose address missed once
// (a mistyped code, an old room closed) still reads its room.
TEST(LookupQuota, TheServiceBudgetDoesNotRefuseAMemberThatMissedOnce) {
    Api a;
    const std::string member = "198.51.100.10";
    const std::string code = a.create(member);
    EXPECT_EQ(a.read("ZZZZ", member), 404);
    const auto walk = [&] {
        for (int i = 0; i < 40; ++i) {
            a.read(missing(i), "203.0.113." + std::to_string(i));
        }
    };
    for (int s = 0; s < 30; ++s) {
        walk();
    }
    int refused = 0;
    for (int t = 0; t < 18; ++t) {
        a.clock.advance(1s);
        walk();
        refused += a.read(code, member) != 200;
    }
    EXPECT_EQ(refused, 0);
}

}  // namespace
}  // namespace quintarel::coordinator
