/*
 * Drives a PageChannel through the life of a page and checks which scripts it hands to its
 * callback. Events wait for documentLoaded, while a result goes out as soon as its document is
 * committed, provided that document is still the current one. Expected scripts come from
 * emitScript and settleScript, so their wording is not fixed here.
 */
#include "gui/platform/linux/page_channel.h"

#include "gui/platform/linux/bridge_script.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quintarel::gui {
namespace {

using nlohmann::json;

class PageChannelTest : public ::testing::Test {
protected:
    std::vector<std::string> scripts_;
    // Declared after scripts_, which its callback writes to, so the list outlives the channel.
    PageChannel channel_{[this](const std::string& script) { scripts_.push_back(script); }};
};

TEST_F(PageChannelTest, EventsWaitForTheLoadedPageAndKeepTheirOrder) {
    // Sent before any document exists, and still kept for the first one that loads.
    channel_.emit("sala:actualizada", json{{"n", 1}});
    channel_.documentCommitted();
    channel_.emit("sala:actualizada", json{{"n", 2}});
    EXPECT_TRUE(scripts_.empty());

    channel_.documentLoaded();
    channel_.emit("sala:cerrada", json{{"n", 3}});

    EXPECT_EQ(scripts_, (std::vector<std::string>{emitScript("sala:actualizada", json{{"n", 1}}),
                                                  emitScript("sala:actualizada", json{{"n", 2}}),
                                                  emitScript("sala:cerrada", json{{"n", 3}})}));
}

TEST_F(PageChannelTest, AReloadHoldsEventsUntilTheNewPageHasLoaded) {
    channel_.documentCommitted();
    channel_.documentLoaded();
    // A second commit puts the channel back to waiting, although the earlier page had loaded.
    channel_.documentCommitted();
    channel_.emit("sala:actualizada", json{{"n", 1}});
    EXPECT_TRUE(scripts_.empty());
    channel_.documentLoaded();
    EXPECT_EQ(scripts_, (std::vector<std::string>{emitScript("sala:actualizada", json{{"n", 1}})}));
}

TEST_F(PageChannelTest, AResultGoesOnlyToTheDocumentThatMadeTheCall) {
    channel_.documentCommitted();
    std::uint64_t first = channel_.document();
    channel_.settle(first, 1, json{{"ok", true}});
    channel_.documentCommitted();
    channel_.settle(first, 2, json{{"ok", true}});  // made by the page before the reload
    // Call number 1 occurs again in the new page. Only the document number tells the two calls
    // apart.
    channel_.settle(channel_.document(), 1, fail("x"));

    EXPECT_EQ(scripts_, (std::vector<std::string>{settleScript(1, json{{"ok", true}}), settleScript(1, fail("x"))}));
}

TEST_F(PageChannelTest, NothingReachesAPageThatIsGone) {
    channel_.documentCommitted();
    channel_.emit("sala:actualizada", json::object());
    // One event is still queued here: detaching has to drop it, so the later load delivers
    // nothing.
    channel_.detach();
    channel_.documentLoaded();
    channel_.emit("sala:cerrada", json::object());
    channel_.settle(channel_.document(), 1, json::object());
    EXPECT_TRUE(scripts_.empty());
}

}  // namespace
}  // namespace quintarel::gui
