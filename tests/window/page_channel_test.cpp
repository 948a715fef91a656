/*
 * Checks when a PageChannel lets events and call results through to a page. The fixture gives it
 * two formatters and a poster that appends to posted_, so each test drives the page's life with
 * documentStarted, documentLoaded and detach and then compares the texts in order. Events wait for
 * a loaded page, while results depend on which document made the call.
 */
#include "gui/shell/page_channel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quintarel::gui {
namespace {

using nlohmann::json;

// Texts that show what the channel asked to be written; each shell's own are checked with its bridge.
std::string settleText(std::uint64_t id, const Result<json>& result) {
    return "settle " + std::to_string(id) + " " + (result ? result->dump() : "error " + result.error());
}

std::string eventText(std::string_view name, const json& data) {
    return "event " + std::string(name) + " " + data.dump();
}

class PageChannelTest : public ::testing::Test {
protected:
    std::vector<std::string> posted_;
    // The poster writes to posted_, which is declared first and so outlives the channel.
    PageChannel channel_{{settleText, eventText}, [this](const std::string& text) { posted_.push_back(text); }};
};

TEST_F(PageChannelTest, EventsWaitForTheLoadedPageAndKeepTheirOrder) {
    // Emitted before any document has started, and still kept for the first one that loads.
    channel_.emit("sala:actualizada", json{{"n", 1}});
    channel_.documentStarted();
    channel_.emit("sala:actualizada", json{{"n", 2}});
    EXPECT_TRUE(posted_.empty());

    channel_.documentLoaded();
    channel_.emit("sala:cerrada", json{{"n", 3}});

    EXPECT_EQ(posted_, (std::vector<std::string>{eventText("sala:actualizada", json{{"n", 1}}),
                                                 eventText("sala:actualizada", json{{"n", 2}}),
                                                 eventText("sala:cerrada", json{{"n", 3}})}));
}

TEST_F(PageChannelTest, AReloadHoldsEventsUntilTheNewPageHasLoaded) {
    channel_.documentStarted();
    channel_.documentLoaded();
    // The new document closes the way again; the earlier load does not count for it.
    channel_.documentStarted();
    channel_.emit("sala:actualizada", json{{"n", 1}});
    EXPECT_TRUE(posted_.empty());
    channel_.documentLoaded();
    EXPECT_EQ(posted_, (std::vector<std::string>{eventText("sala:actualizada", json{{"n", 1}})}));
}

TEST_F(PageChannelTest, AResultGoesOnlyToTheDocumentThatMadeTheCall) {
    channel_.documentStarted();
    std::uint64_t first = channel_.document();
    // No documentLoaded has been called: results, unlike events, do not wait for it.
    channel_.settle(first, 1, json{{"ok", true}});
    channel_.documentStarted();
    channel_.settle(first, 2, json{{"ok", true}});  // made by the page before the reload
    // Call id 1 is used again by the new page, so it is the document number that tells the two
    // calls apart.
    channel_.settle(channel_.document(), 1, fail("x"));

    EXPECT_EQ(posted_, (std::vector<std::string>{settleText(1, json{{"ok", true}}), settleText(1, fail("x"))}));
}

TEST_F(PageChannelTest, NothingReachesAPageThatIsGone) {
    channel_.documentStarted();
    channel_.emit("sala:actualizada", json::object());
    // Also discards the event already waiting: the load that follows posts nothing.
    channel_.detach();
    channel_.documentLoaded();
    channel_.emit("sala:cerrada", json::object());
    channel_.settle(channel_.document(), 1, json::object());
    EXPECT_TRUE(posted_.empty());
}

}  // namespace
}  // namespace quintarel::gui
