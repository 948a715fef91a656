#include "gui/platform/windows/web_message_channel.h"

#include "gui/platform/windows/web_bridge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quintarel::gui::windows {
namespace {

using nlohmann::json;

class WebMessageChannelTest : public ::testing::Test {
protected:
    std::vector<std::string> posted_;
    WebMessageChannel channel_{[this](const std::string& message) { posted_.push_back(message); }};
};

TEST_F(WebMessageChannelTest, EventsWaitForTheLoadedPageAndKeepTheirOrder) {
    channel_.emit("sala:actualizada", json{{"n", 1}});
    channel_.documentStarted();
    channel_.emit("sala:actualizada", json{{"n", 2}});
    EXPECT_TRUE(posted_.empty());

    channel_.documentLoaded();
    channel_.emit("sala:cerrada", json{{"n", 3}});

    EXPECT_EQ(posted_, (std::vector<std::string>{eventMessage("sala:actualizada", json{{"n", 1}}),
                                                 eventMessage("sala:actualizada", json{{"n", 2}}),
                                                 eventMessage("sala:cerrada", json{{"n", 3}})}));
}

TEST_F(WebMessageChannelTest, AReloadHoldsEventsUntilTheNewPageHasLoaded) {
    channel_.documentStarted();
    channel_.documentLoaded();
    channel_.documentStarted();
    channel_.emit("sala:actualizada", json{{"n", 1}});
    EXPECT_TRUE(posted_.empty());
    channel_.documentLoaded();
    EXPECT_EQ(posted_, (std::vector<std::string>{eventMessage("sala:actualizada", json{{"n", 1}})}));
}

TEST_F(WebMessageChannelTest, AResultGoesOnlyToTheDocumentThatMadeTheCall) {
    channel_.documentStarted();
    std::uint64_t first = channel_.document();
    channel_.settle(first, 1, json{{"ok", true}});
    channel_.documentStarted();
    channel_.settle(first, 2, json{{"ok", true}});  // made by the page before the reload
    channel_.settle(channel_.document(), 1, fail("x"));

    EXPECT_EQ(posted_, (std::vector<std::string>{settleMessage(1, json{{"ok", true}}), settleMessage(1, fail("x"))}));
}

TEST_F(WebMessageChannelTest, NothingReachesAWebViewThatIsGone) {
    channel_.documentStarted();
    channel_.emit("sala:actualizada", json::object());
    channel_.detach();
    channel_.documentLoaded();
    channel_.emit("sala:actualizada", json::object());
    channel_.settle(channel_.document(), 1, json::object());
    EXPECT_TRUE(posted_.empty());
}

}  // namespace
}  // namespace quintarel::gui::windows
