/*
 * Checks how controlService turns a verb into calls on a ServiceManager, and how it words a
 * failure, without touching a real service. RecordingManager sends each operation through one
 * method that notes it and then succeeds or fails, so a test can compare the order of calls.
 */
#include "daemon/service_control.h"

#include <gtest/gtest.h>

#include <vector>

namespace quintarel::daemon {
namespace {

class RecordingManager final : public ServiceManager {
public:
    Status install() override { return record("install"); }
    Status uninstall() override { return record("uninstall"); }
    Status start() override { return record("start"); }
    Status stop() override { return record("stop"); }
    Status run(ServiceHooks&) override { return record("run"); }

    std::vector<std::string> calls;
    // The one operation that is refused; while it is unset, none is.
    std::string failing;

private:
    // The call is noted before it may fail, so a refused operation still appears in `calls`.
    Status record(const std::string& call) {
        calls.push_back(call);
        if (call == failing) {
            return fail("Access is denied.");
        }
        return {};
    }
};

TEST(ServiceControl, EachVerbCallsItsOperation) {
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"install", {"install"}}, {"uninstall", {"uninstall"}}, {"start", {"start"}},
        {"stop", {"stop"}},       {"restart", {"stop", "start"}},
    };
    for (const auto& [verb, calls] : cases) {
        // A new manager for each verb, so that its list starts empty.
        RecordingManager manager;
        EXPECT_TRUE(controlService(manager, kServiceConfig, verb).has_value()) << verb;
        EXPECT_EQ(manager.calls, calls) << verb;
    }
}

TEST(ServiceControl, FailuresNameTheVerbAndTheDisplayName) {
    RecordingManager manager;
    manager.failing = "stop";
    auto restart = controlService(manager, kServiceConfig, "restart");
    ASSERT_FALSE(restart.has_value());
    // The message names the verb that was asked for, "restart", and not the "stop" inside it that
    // failed.
    EXPECT_EQ(restart.error(), "Failed to restart Quintarel Network Service: Access is denied.");
    EXPECT_EQ(manager.calls, std::vector<std::string>{"stop"}) << "no start after a failed stop";

    auto unknown = controlService(manager, kServiceConfig, "reinstall");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error(), "Failed to reinstall Quintarel Network Service: Unknown action reinstall");
}

}  // namespace
}  // namespace quintarel::daemon
