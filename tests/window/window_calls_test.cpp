/*
 * Checks WindowCalls without a real window: recording doubles take the place of the notifier and
 * the tray, and two counters catch the close callback and the question to the page. The tests send
 * calls by method name with a JSON array of arguments, then compare the result and what was
 * recorded. WindowCalls keeps state between calls, so the order of steps in the close test
 * matters.
 */
#include "gui/shell/window_calls.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quintarel::gui {
namespace {

using nlohmann::json;

class RecordingNotifier final : public Notifier {
public:
    void notify(const std::string& title, const std::string& body) override { shown.emplace_back(title, body); }
    std::vector<std::pair<std::string, std::string>> shown;
};

class RecordingTray final : public Tray {
public:
    void show(const std::string& code) override { shown.push_back(code); }
    // A hide is kept as an empty string in the same list as the shown codes, so their order
    // survives; show("") would leave the same entry.
    void hide() override { shown.emplace_back(); }
    std::vector<std::string> shown;
};

struct Fixture {
    RecordingNotifier notifier;
    int closed = 0;
    int asked = 0;
    RecordingTray tray;
    // The callback captures this, so a Fixture must stay where it was built; a copy would count
    // into the first one.
    WindowCalls calls{&notifier, &tray, [this] { ++closed; }};

    bool userCloses() {
        return calls.allowClose([this] { ++asked; });
    }
};

TEST(WindowCallsTest, AClosingAsksThePageOnlyWhileItWantsThatAndASecondCloseGoesAhead) {
    Fixture f;
    EXPECT_TRUE(f.userCloses());
    ASSERT_TRUE(f.calls.call("PreguntarAlCerrar", json::array({true})).has_value());
    EXPECT_FALSE(f.userCloses());
    EXPECT_EQ(f.asked, 1);
    // The page does not answer: the user's second close is not held.
    EXPECT_TRUE(f.userCloses());

    // The page answered "Cancelar" and asks again: the next close is a question again.
    ASSERT_TRUE(f.calls.call("PreguntarAlCerrar", json::array({true})).has_value());
    EXPECT_FALSE(f.userCloses());
    EXPECT_EQ(f.asked, 2);

    // A new document has asked nothing yet.
    f.calls.documentStarted();
    EXPECT_TRUE(f.userCloses());
    // Passing false withdraws the wish, so the next close goes ahead and asked stays at 2.
    ASSERT_TRUE(f.calls.call("PreguntarAlCerrar", json::array({false})).has_value());
    EXPECT_TRUE(f.userCloses());
    EXPECT_EQ(f.asked, 2);
    // allowClose gives a verdict and may ask; it does not run the close callback itself.
    EXPECT_EQ(f.closed, 0);
}

TEST(WindowCallsTest, CallsAndTheirArguments) {
    struct Case {
        std::string method;
        json args;
        bool ok;
    };
    const Case cases[] = {
        {"PreguntarAlCerrar", json::array({true}), true},
        {"PreguntarAlCerrar", json::array({"true"}), false},
        {"PreguntarAlCerrar", json::array(), false},
        {"CerrarVentana", json::array(), true},
        {"CerrarVentana", json::array({1}), false},
        {"Notificar", json::array({"Quintarel", "Caro se ha unido a la sala AB12."}), true},
        {"Notificar", json::array({"Quintarel"}), false},
        {"Notificar", json::array({"Quintarel", 3}), false},
        {"MostrarBandeja", json::array({"AB12"}), true},
        {"MostrarBandeja", json::array({""}), true},
        {"MostrarBandeja", json::array({12}), false},
        {"CrearMundo", json::array({"Ana"}), false},
    };
    Fixture f;
    // The cases share one Fixture, so the totals below also show that refused calls had no effect:
    // CerrarVentana appears twice, but closed ends at 1.
    for (const Case& c : cases) {
        EXPECT_EQ(f.calls.call(c.method, c.args).has_value(), c.ok) << c.method << " " << c.args.dump();
    }
    EXPECT_EQ(f.closed, 1);
    ASSERT_EQ(f.notifier.shown.size(), 1u);
    EXPECT_EQ(f.notifier.shown[0].second, "Caro se ha unido a la sala AB12.");
    EXPECT_EQ(f.tray.shown, (std::vector<std::string>{"AB12", ""}));
    EXPECT_TRUE(isWindowMethod("Notificar"));
    EXPECT_FALSE(isWindowMethod("Desconectar"));
}

TEST(WindowCallsTest, WithoutNotificationsOrTrayTheirCallsSaySo) {
    WindowCalls calls(nullptr, nullptr, [] {});
    for (const auto& [method, args] : {std::pair{"Notificar", json::array({"Quintarel", "texto"})},
                                       std::pair{"MostrarBandeja", json::array({"AB12"})}}) {
        auto result = calls.call(method, args);
        ASSERT_TRUE(result.has_value()) << method;
        // A missing desktop service is an answer with ok false, not a failed call.
        EXPECT_EQ(*result, json({{"ok", false}})) << method;
    }
}

}  // namespace
}  // namespace quintarel::gui
