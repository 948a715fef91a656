#include "gui/shell/headless_shell.h"
#include "gui/shell/stoppable_input.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <thread>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace quintarel::gui {
namespace {

using nlohmann::json;

// Records what the shell does with it. "Echo" answers with its arguments; "WaitForPartner" returns only
// once "Partner" has been called, which proves that calls run side by side; "Emit" sends an event.
class FakeObject final : public BoundObject {
public:
    void startup(EventEmitter emit) override {
        std::lock_guard lock(mu_);
        emit_ = std::move(emit);
        journal_.push_back("startup");
        cv_.notify_all();
    }

    void shutdown() override {
        std::lock_guard lock(mu_);
        journal_.push_back("shutdown");
    }

    Result<json> call(std::string_view method, const json& args) override {
        {
            std::lock_guard lock(mu_);
            journal_.push_back(std::string(method));
        }
        if (method == "Echo") {
            return json{{"args", args}};
        }
        if (method == "Partner") {
            std::lock_guard lock(mu_);
            partnerCalled_ = true;
            cv_.notify_all();
            return json{{"ok", true}};
        }
        if (method == "WaitForPartner") {
            std::unique_lock lock(mu_);
            bool met = cv_.wait_for(lock, std::chrono::seconds(10), [this] { return partnerCalled_; });
            return json{{"met", met}};
        }
        if (method == "Emit") {
            EventEmitter emit;
            {
                // Startup runs beside the calls; events can go out once it has been handed the emitter.
                std::unique_lock lock(mu_);
                cv_.wait(lock, [this] { return emit_ != nullptr; });
                emit = emit_;
            }
            emit("sala:actualizada", json{{"codigo", "ABCD"}});
            return json{{"ok", true}};
        }
        return fail("método desconocido: " + std::string(method));
    }

    std::vector<std::string> journal() {
        std::lock_guard lock(mu_);
        return journal_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    EventEmitter emit_;
    bool partnerCalled_ = false;
    std::vector<std::string> journal_;
};

std::vector<json> run(FakeObject& object, const std::string& input) {
    std::istringstream in(input);
    std::ostringstream out;
    runHeadlessShell(object, in, out);
    std::vector<json> lines;
    std::istringstream produced(out.str());
    for (std::string line; std::getline(produced, line);) {
        lines.push_back(json::parse(line));  // every line is one whole JSON value
    }
    return lines;
}

json byId(const std::vector<json>& lines, int id) {
    for (const auto& line : lines) {
        if (line.contains("id") && line["id"] == id) {
            return line;
        }
    }
    return nullptr;
}

TEST(HeadlessShell, AnswersEachCallOnOneLineWithItsId) {
    FakeObject object;
    auto lines = run(object, R"({"id":1,"method":"Echo","args":["Ana"]})"
                             "\n"
                             R"({"id":2,"method":"Echo"})"
                             "\n");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(byId(lines, 1), json::parse(R"({"id":1,"result":{"args":["Ana"]}})"));
    EXPECT_EQ(byId(lines, 2), json::parse(R"({"id":2,"result":{"args":[]}})"));
}

TEST(HeadlessShell, ResultLineStartsWithTheId) {
    FakeObject object;
    std::istringstream in(R"({"id":7,"method":"Echo","args":[]})");
    std::ostringstream out;
    runHeadlessShell(object, in, out);
    EXPECT_EQ(out.str(), "{\"id\":7,\"result\":{\"args\":[]}}\n");
}

TEST(HeadlessShell, MalformedLinesGetOneErrorLineEachAndCallNothing) {
    struct Case {
        std::string line;
        json id;
    };
    const Case cases[] = {
        {"not json", nullptr},
        {"[1,2]", nullptr},
        {R"({"id":3})", 3},
        {R"({"id":4,"method":5})", 4},
        {R"({"id":5,"method":"Echo","args":"Ana"})", 5},
        {R"({"id":6,"method":"Echo"} trailing)", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        FakeObject object;
        auto lines = run(object, c.line + "\n");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0]["id"], c.id);
        EXPECT_TRUE(lines[0]["error"].is_string());
        EXPECT_FALSE(lines[0].contains("result"));
        EXPECT_EQ(object.journal(), (std::vector<std::string>{"startup", "shutdown"}));
    }
}

TEST(HeadlessShell, FailedCallIsAnErrorLine) {
    FakeObject object;
    auto lines = run(object, R"({"id":9,"method":"Nope","args":[]})"
                             "\n");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], json::parse(R"({"id":9,"error":"método desconocido: Nope"})"));
}

TEST(HeadlessShell, BlankLinesAreSkipped) {
    FakeObject object;
    EXPECT_TRUE(run(object, "\n   \n\r\n").empty());
}

TEST(HeadlessShell, CallsRunSideBySide) {
    FakeObject object;
    auto lines = run(object, R"({"id":1,"method":"WaitForPartner"})"
                             "\n"
                             R"({"id":2,"method":"Partner"})"
                             "\n");
    EXPECT_EQ(byId(lines, 1)["result"]["met"], true);
    EXPECT_EQ(byId(lines, 2)["result"]["ok"], true);
}

TEST(HeadlessShell, EventsAreLinesOfTheirOwn) {
    FakeObject object;
    auto lines = run(object, R"({"id":1,"method":"Emit"})"
                             "\n");
    ASSERT_EQ(lines.size(), 2u);
    json event = lines[0].contains("event") ? lines[0] : lines[1];
    EXPECT_EQ(event, json::parse(R"({"event":"sala:actualizada","data":{"codigo":"ABCD"}})"));
}

TEST(HeadlessShell, EndOfInputWaitsForCallsThenShutsDown) {
    FakeObject object;
    run(object, R"({"id":1,"method":"WaitForPartner"})"
                "\n"
                R"({"id":2,"method":"Partner"})");
    auto journal = object.journal();
    ASSERT_EQ(journal.size(), 4u);
    EXPECT_EQ(journal.back(), "shutdown");
    EXPECT_NE(std::find(journal.begin(), journal.end(), "startup"), journal.end());
}

// A long session does not keep a thread for every call it made.
TEST(HeadlessShell, FinishedCallsLeaveNoThreadBehind) {
    FakeObject object;
    std::ostringstream out;
    int calls = 0;
    std::size_t mostThreads = 0;
    auto threads = [] {
        auto tasks = std::filesystem::directory_iterator("/proc/self/task");
        return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
    };
    const std::size_t before = threads();
    runHeadlessShell(
        object,
        [&]() -> std::optional<std::string> {
            // The previous call has run before the next line comes.
            while (std::ranges::count(object.journal(), std::string("Echo")) < calls) {
                std::this_thread::yield();
            }
            mostThreads = std::max(mostThreads, threads());
            if (calls == 60) {
                return std::nullopt;
            }
            return R"({"id":)" + std::to_string(++calls) + R"(,"method":"Echo"})";
        },
        out);
    EXPECT_LE(mostThreads, before + 4) << "threads of finished calls are joined";
}

class Pipe {
public:
    Pipe() { EXPECT_EQ(::pipe(fds_), 0); }
    ~Pipe() {
        closeWriter();
        ::close(fds_[0]);
    }
    int reader() const { return fds_[0]; }
    void write(std::string_view text) { EXPECT_EQ(::write(fds_[1], text.data(), text.size()), ssize_t(text.size())); }
    void closeWriter() {
        if (fds_[1] >= 0) {
            ::close(fds_[1]);
            fds_[1] = -1;
        }
    }

private:
    int fds_[2] = {-1, -1};
};

TEST(StoppableInput, GivesEveryLineThenTheEnd) {
    Pipe pipe;
    StoppableInput input(pipe.reader());
    pipe.write("uno\n\ndos");
    pipe.closeWriter();
    EXPECT_EQ(input.next(), "uno");
    EXPECT_EQ(input.next(), "");
    EXPECT_EQ(input.next(), "dos");
    EXPECT_EQ(input.next(), std::nullopt);
}

// SIGTERM, SIGINT and SIGHUP end the input while it waits, as its end would; the process lives on to
// end its session.
TEST(StoppableInput, AStopSignalEndsTheInput) {
    const std::pair<int, std::string_view> signals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
    for (const auto& [signal, name] : signals) {
        SCOPED_TRACE(name);
        quintarel::testing::LogCapture log;
        Pipe pipe;
        StoppableInput input(pipe.reader());
        pipe.write("antes\n");
        EXPECT_EQ(input.next(), "antes");
        // Aimed at this thread, where the reader has blocked it.
        ASSERT_EQ(pthread_kill(pthread_self(), signal), 0);
        pipe.write("después\n");
        EXPECT_EQ(input.next(), std::nullopt);
        EXPECT_TRUE(log.contains("[INFO] Señal " + std::string(name) + " recibida: cerrando la sesión y saliendo\n"))
            << log.text();
    }
}

// The headless program: a stop signal while a call runs still ends with the shutdown hook, after it.
TEST(StoppableInput, TheShellShutsDownAfterAStop) {
    FakeObject object;
    Pipe pipe;
    StoppableInput input(pipe.reader());
    std::ostringstream out;
    pipe.write(R"({"id":1,"method":"Echo"})"
               "\n");
    int lines = 0;
    runHeadlessShell(
        object,
        [&] {
            if (++lines == 2) {
                EXPECT_EQ(pthread_kill(pthread_self(), SIGTERM), 0);
            }
            return input.next();
        },
        out);
    auto journal = object.journal();
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal.back(), "shutdown");
    EXPECT_NE(out.str().find(R"("id":1)"), std::string::npos);
}

}  // namespace
}  // namespace quintarel::gui
