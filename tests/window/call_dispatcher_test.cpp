#include "gui/shell/call_dispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quintarel::gui {
namespace {

using nlohmann::json;

// Generous bound for waits that only keep a broken build from hanging; no test depends on it.
constexpr auto kPatience = std::chrono::seconds(20);

// A bound object whose calls each wait until `release` lets them go, and record where they ran.
class GateObject : public BoundObject {
public:
    void startup(EventEmitter emit) override {
        record();
        emit("sala:actualizada", json{{"desde", "startup"}});
    }

    void shutdown() override {}

    Result<json> call(std::string_view method, const json& args) override {
        record();
        std::unique_lock lock(mu_);
        ++entered_;
        changed_.notify_all();
        changed_.wait_for(lock, kPatience, [&] { return released_ >= entered_ || releaseAll_; });
        if (method == "Desconectar") {
            return fail("fallo");
        }
        return json{{"metodo", method}, {"args", args}};
    }

    bool waitEntered(int count) {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, kPatience, [&] { return entered_ >= count; });
    }

    void releaseAll() {
        std::lock_guard lock(mu_);
        releaseAll_ = true;
        changed_.notify_all();
    }

    std::set<std::thread::id> threads() {
        std::lock_guard lock(mu_);
        return threads_;
    }

    int entered() {
        std::lock_guard lock(mu_);
        return entered_;
    }

private:
    void record() {
        std::lock_guard lock(mu_);
        threads_.insert(std::this_thread::get_id());
    }

    std::mutex mu_;
    std::condition_variable changed_;
    int entered_ = 0;
    int released_ = 0;
    bool releaseAll_ = false;
    std::set<std::thread::id> threads_;
};

// Results as the workers hand them over.
class Results {
public:
    CallDispatcher::Done collector() {
        return [this](Result<json> result) {
            std::lock_guard lock(mu_);
            results_.push_back(std::move(result));
        };
    }

    std::vector<Result<json>> take() {
        std::lock_guard lock(mu_);
        return results_;
    }

private:
    std::mutex mu_;
    std::vector<Result<json>> results_;
};

TEST(CallDispatcherTest, CallsRunAtTheSameTimeOnThreadsOfTheirOwn) {
    GateObject app;
    Results results;
    CallDispatcher dispatcher(app);
    dispatcher.dispatch("CrearMundo", json::array({"Ana"}), results.collector());
    dispatcher.dispatch("ObtenerInfo", json::array(), results.collector());
    dispatcher.dispatch("Desconectar", json::array(), results.collector());

    // All three are inside the bound object at once: none waits for another.
    ASSERT_TRUE(app.waitEntered(3));
    app.releaseAll();
    dispatcher.close();

    std::vector<Result<json>> got = results.take();
    ASSERT_EQ(got.size(), 3u);
    int failures = 0;
    for (const auto& result : got) {
        failures += result ? 0 : 1;
    }
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(app.threads().size(), 3u);
    EXPECT_FALSE(app.threads().contains(std::this_thread::get_id()));
}

TEST(CallDispatcherTest, CloseWaitsForCallsStillRunningAndRefusesNewOnes) {
    GateObject app;
    Results results;
    CallDispatcher dispatcher(app);
    dispatcher.dispatch("ObtenerInfo", json::array(), results.collector());
    ASSERT_TRUE(app.waitEntered(1));

    std::thread releaser([&] { app.releaseAll(); });
    dispatcher.close();
    releaser.join();
    EXPECT_EQ(results.take().size(), 1u);

    dispatcher.dispatch("ObtenerInfo", json::array(), results.collector());
    dispatcher.startup([](const std::string&, const json&) {});
    EXPECT_EQ(results.take().size(), 1u);
    EXPECT_EQ(app.entered(), 1);
}

TEST(CallDispatcherTest, StartupRunsOnAThreadOfItsOwnWithTheEmitter) {
    GateObject app;
    std::mutex mu;
    std::vector<std::string> events;
    CallDispatcher dispatcher(app);
    dispatcher.startup([&](const std::string& name, const json&) {
        std::lock_guard lock(mu);
        events.push_back(name);
    });
    dispatcher.close();
    EXPECT_EQ(events, std::vector<std::string>{"sala:actualizada"});
    ASSERT_EQ(app.threads().size(), 1u);
    EXPECT_FALSE(app.threads().contains(std::this_thread::get_id()));
}

TEST(CallDispatcherTest, ManyCallsOneAfterAnother) {
    GateObject app;
    app.releaseAll();
    Results results;
    CallDispatcher dispatcher(app);
    for (int i = 0; i < 200; ++i) {
        dispatcher.dispatch("ObtenerEstadoSesion", json::array({i}), results.collector());
    }
    dispatcher.close();
    EXPECT_EQ(results.take().size(), 200u);
}

}  // namespace
}  // namespace quintarel::gui
