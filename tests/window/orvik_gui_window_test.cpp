// The real orvik-gui window under Xvfb, driven through WebKitWebDriver. Its settings come from the
// ORVIK_* variables; the public-IP echo is a small loopback server of the test's own.
#include "tests/support/coordinator_script.h"
#include "tests/support/fake_daemon.h"
#include "tests/support/fake_http_server.h"
#include "tests/window/driven_window.h"
#include "tests/window/window_manager_close.h"

#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <sys/stat.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

namespace quintarel::gui::testing {
namespace {

using nlohmann::json;
using quintarel::testing::FakeReply;
using quintarel::testing::RecordedRequest;

// The script in openStartView repeats this address as a literal, so the two must change together.
constexpr const char* kPublicIp = "198.51.100.7";

// Answers every request with the caller's "public" IP as plain text.
class PublicIpEcho {
public:
    std::string url() const { return server_.baseURL() + "/ip"; }

private:
    // The body ends with a line break, while openStartView compares the panel's text exactly, so
    // its wait succeeds only if the break is trimmed on the way to the page.
    quintarel::testing::FakeHttpServer server_{[](const RecordedRequest&) {
        return FakeReply{200, std::string(kPublicIp) + "\n"};
    }};
};

// Base fixture for the window tests. The order in SetUp matters: the network first, then the echo
// server, then the base class's own setup, because extraEnvironment dereferences echo_ and a
// socket stays in the network namespace where it was created.
class OrvikGuiWindowTest : public DrivenWindowTest {
protected:
    void SetUp() override {
        prepareNetwork();
        // A failed ASSERT, a FAIL or a GTEST_SKIP inside prepareNetwork returns from that function
        // alone, so SetUp has to look at the outcome itself. Without this check a skipped test
        // would still start its server and its window.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        echo_ = std::make_unique<PublicIpEcho>();
        DrivenWindowTest::SetUp();
    }

    // Runs before any server or program of the test starts.
    virtual void prepareNetwork() {}

    std::map<std::string, std::string> extraEnvironment() override {
        return {
            {"ORVIK_API_KEY", kApiKey},
            {"ORVIK_PRIMARY_HOST", "localhost"},
            {"ORVIK_SECONDARY_ADDR", "127.0.0.1"},
            {"ORVIK_PUBLIC_IP_URL", echo_->url()},
            {"ORVIK_ROUTE_PROBE", "127.0.0.1:80"},
        };
    }

    // Waits until the start view has the public IP, which startup learns from the echo.
    std::unique_ptr<WebDriverSession> openStartView(const std::string& binary) {
        // The && also protects the lookup: the panel is not touched until the document is
        // complete, when its element has been parsed.
        return openProgram(binary, {"--allow-automation"},
                           "return document.readyState === 'complete' && "
                           "document.getElementById('panel-public-ip').textContent === '198.51.100.7'");
    }

    // The session fixture gives this same key to FakeCoordinator, so the program's requests carry
    // the key that the fake asks for.
    const std::string kApiKey = std::string(48, 'A');
    std::unique_ptr<PublicIpEcho> echo_;
};

TEST_F(OrvikGuiWindowTest, OpensOnTheStartViewWithTheConnectionDetails) {
    auto session = openStartView(ORVIK_GUI);
    ASSERT_TRUE(session);

    // One script collects everything, so the values all belong to the same moment of the page. The
    // filter returns the active views, so expecting only view-inicio also checks that the other
    // three are inactive.
    Result<json> state = session->execute(
        "const text = (id) => document.getElementById(id).textContent.trim();"
        "return { url: location.href, title: document.title,"
        "  views: ['view-inicio', 'view-unirse', 'view-conectado', 'view-loading']"
        "    .filter((id) => document.getElementById(id).classList.contains('active')),"
        "  status: text('status-label'), localIp: text('panel-local-ip'),"
        "  servers: window.QUINTAREL_SERVERS };");
    ASSERT_TRUE(state.has_value()) << state.error();
    // The server entries mirror extraEnvironment: "es" is ORVIK_PRIMARY_HOST and "us" is
    // ORVIK_SECONDARY_ADDR. The parentheses around the json value keep the macro from splitting it
    // at its commas.
    EXPECT_EQ(*state, (json{{"url", "app://localhost/"},
                            {"title", "Quintarel"},
                            {"views", json::array({"view-inicio"})},
                            {"status", "Sin conexión"},
                            {"localIp", "127.0.0.1"},
                            {"servers", {{"es", "localhost"}, {"us", "127.0.0.1"}}}}));

    // A failed EXPECT does not end the test, so the picture is taken even when the state above is
    // wrong.
    keepScreenshot(*session, "orvik-gui-inicio.png");
}

// Both display variables are set to empty, so a desktop around the test run does not lend the
// program a screen. The expected message calls DISPLAY undefined, so the program has to treat an
// empty value like a missing one.
TEST(OrvikGuiWithoutDisplayTest, EndsWithOneFatalLine) {
    TempDir dir;
    std::string log = (dir.path() / "log").string();
    ChildProcess program({ORVIK_GUI},
                         {{"DISPLAY", ""},
                          {"WAYLAND_DISPLAY", ""},
                          {"ORVIK_API_KEY", std::string(48, 'A')},
                          {"ORVIK_PRIMARY_HOST", "localhost"},
                          {"ORVIK_SECONDARY_ADDR", "127.0.0.1"},
                          {"ORVIK_PUBLIC_IP_URL", "http://127.0.0.1:9/ip"},
                          {"ORVIK_ROUTE_PROBE", "127.0.0.1:80"}},
                         {}, log);
    ASSERT_TRUE(program.started());
    EXPECT_EQ(program.wait(kSettleSeconds), 1);
    // Read only after the wait, when the program has written all it will write.
    std::string output = readFile(log);
    EXPECT_NE(output.find("no se pudo abrir la pantalla (DISPLAY no está definido)\n"), std::string::npos) << output;
}

// A stand-in for the daemon's control API on 127.0.0.1:51400, checking the session token.
class FixedPortDaemon {
public:
    explicit FixedPortDaemon(std::string token) : token_(std::move(token)) {
        // Passes the member, because the parameter has already been moved from.
        daemon_.accept(token_);
        daemon_.postBody = "ok";
    }

    bool listening() const { return daemon_.server.listening(); }

    // The commands it carried out, as "<path> <body>".
    std::vector<std::string> requests() {
        // Keeps only POSTs of the three commands that carry the right token, in the order of
        // arrival. Any other request is dropped, so the tests can rely on positions: index 0 is
        // the first command and back() the last. A POST to /down with an empty body becomes "/down
        // ", with the space, hence the starts_with checks.
        std::vector<std::string> commands;
        for (const auto& request : daemon_.requests()) {
            const bool command = request.path == "/up" || request.path == "/add_peer" || request.path == "/down";
            if (request.method == "POST" && command && request.token == token_) {
                commands.push_back(request.path + " " + request.body);
            }
        }
        return commands;
    }

private:
    std::string token_;
    quintarel::testing::FakeDaemon daemon_{51400};
};

// A stand-in for the secondary coordination server (plain HTTP on 127.0.0.1:8000) with one room, AB12,
// which holds whoever created it and one guest, Luis.
class FakeCoordinator {
public:
    // Sent as the guest's pubkey in the room state and later looked for in the daemon's /add_peer
    // body, which shows that the key went from the server through the program to the daemon.
    static constexpr const char* kGuestKey = "R3Vlc3RHdWVzdEd1ZXN0R3Vlc3RHdWVzdEd1ZXN0R3U=";

    explicit FakeCoordinator(std::string apiKey) {
        script_.requireApiKey(std::move(apiKey));
        // Keeps the creator's own data for the room state. The parse is told not to throw: a
        // malformed body gives a discarded value, which is not an object, and the state handler
        // then falls back to an empty one. mu_ guards host_ between the two handlers.
        script_.crear([this](const RecordedRequest& request) {
            std::lock_guard lock(mu_);
            host_ = json::parse(request.body, nullptr, false);
            // The address must agree with the one in the room state below and with the /up body
            // that the session test expects.
            return FakeReply{
                200, R"({"codigo":"AB12","virtual_ip":"10.99.0.1","admin_token":"admin-token","udp_token":"udp-token"})"};
        });
        script_.estado([this](const RecordedRequest& request) {
            if (request.path != "/estado/AB12") {
                return FakeReply{404, "no existe\n"};
            }
            std::lock_guard lock(mu_);
            // The host entry is whatever the creator sent, with virtual_ip set on top. Before a
            // room is created it holds virtual_ip alone.
            json host = host_.is_object() ? host_ : json::object();
            host["virtual_ip"] = "10.99.0.1";
            // The guest is in the room from the first state reply on, and it is the "1 jugador
            // más" of the closing question.
            json guest = {{"pubkey", kGuestKey}, {"nombre", "Luis"}, {"virtual_ip", "10.99.0.2"},
                          {"endpoint_local", "192.168.1.20:51820"}, {"public_ip", "203.0.113.20"}, {"endpoint", ""}};
            json state = {{"codigo", "AB12"}, {"server_boot_id", "arranque-1"}, {"host", host},
                          {"clientes", json::array({guest})}};
            return FakeReply{200, state.dump()};
        });
        // Closing changes no state here: a later /estado/AB12 would still describe the room. The
        // tests look for the DELETE among the recorded requests instead.
        script_.cerrar([](const RecordedRequest& request) {
            return request.path == "/cerrar/AB12" ? FakeReply{200, "{}"} : FakeReply{404, "no existe\n"};
        });
        // Comes last, once the key and the three handlers are in the script.
        script_.install(server_);
    }

    bool listening() const { return server_.listening(); }

    // Lists every request as "<method> <path>", such as "DELETE /cerrar/AB12", without the
    // filtering that FixedPortDaemon does.
    std::vector<std::string> requests() {
        std::vector<std::string> asked;
        for (const auto& request : server_.requests()) {
            asked.push_back(request.method + " " + request.path);
        }
        return asked;
    }

private:
    std::mutex mu_;
    json host_;
    quintarel::testing::CoordinatorScript script_;
    // Declared last and so destroyed first, while the mutex, the host data and the script that its
    // handlers use still exist.
    quintarel::testing::FakeHttpServer server_{{}, 8000};
};

bool bringLoopbackUp() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    // Adds IFF_UP to the flags just read, so the others are kept: 0x8 (IFF_LOOPBACK) becomes 0x9.
    // If the read failed, the && on the next line skips the write.
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return up;
}

// A whole session: the test runs in a network namespace of its own (root), where the daemon's and the
// secondary server's fixed ports are free, and runs a copy of orvik-gui from a directory of its own,
// beside the token file of the fake daemon.
class OrvikGuiSessionTest : public OrvikGuiWindowTest {
protected:
    void prepareNetwork() override {
        if (::geteuid() != 0) {
            // On CI a missing privilege is a failure, so the test cannot drop out of the run
            // unnoticed; elsewhere it is only skipped.
            if (std::getenv("CI") != nullptr) {
                FAIL() << "needs root for a network namespace of its own";
            }
            GTEST_SKIP() << "needs root for a network namespace of its own";
        }
        // unshare moves only the calling thread, and threads and processes started afterwards
        // inherit its namespace. It must therefore come before the fakes, the echo server and the
        // program, or they could not reach each other.
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
        ASSERT_TRUE(bringLoopbackUp());

        std::string token(64, 'a');
        program_ = (dir_.path() / "bin/orvik-gui").string();
        std::filesystem::create_directories((dir_.path() / "bin").string());
        // copy_file copies the permissions too, so the copy can be run.
        std::filesystem::copy_file(ORVIK_GUI, program_);
        // The file's token ends with a line break and FixedPortDaemon compares without it, so the
        // program's commands count only if it strips the break.
        std::ofstream((dir_.path() / "bin/quintarel_daemon.token").string()) << token << "\n";
        daemon_ = std::make_unique<FixedPortDaemon>(token);
        ASSERT_TRUE(daemon_->listening());
        coordinator_ = std::make_unique<FakeCoordinator>(kApiKey);
        ASSERT_TRUE(coordinator_->listening());
    }

    std::string program_;
    std::unique_ptr<FixedPortDaemon> daemon_;
    std::unique_ptr<FakeCoordinator> coordinator_;
};

TEST_F(OrvikGuiSessionTest, CreatesARoomAndShowsTheConnectedView) {
    auto session = openStartView(program_);
    ASSERT_TRUE(session);

    // The switch comes first because FakeCoordinator plays the secondary server. Both outcomes of
    // the promise call done, so a rejection ends the script with its text instead of leaving it
    // waiting.
    Result<json> changed = session->executeAsync("App.CambiarServidor('127.0.0.1').then(done, (e) => done(String(e)));");
    ASSERT_TRUE(changed.has_value()) << changed.error();
    ASSERT_EQ(changed->value("ok", false), true) << changed->dump();

    ASSERT_TRUE(session->execute("document.getElementById('input-nombre').value = 'Ana';"
                                 "document.getElementById('btn-crear').click(); return true;")
                    .has_value());
    // Connected at once with the own entry; the first room refresh then brings the guest.
    Result<json> connected = session->waitFor(
        "return document.getElementById('view-conectado').classList.contains('active') && "
        "document.getElementById('peers-list').textContent.includes('Luis') && "
        "document.getElementById('codigo-big').textContent",
        kSettleSeconds);
    ASSERT_TRUE(connected.has_value()) << connected.error();
    // The waited script is a chain of &&, whose value is its last operand, here the text of the
    // room code.
    EXPECT_EQ(*connected, "AB12");
    keepScreenshot(*session, "orvik-gui-conectado.png");

    std::vector<std::string> daemonRequests = daemon_->requests();
    // Fatal, because the lines below index the first two commands.
    ASSERT_GE(daemonRequests.size(), 2u);
    EXPECT_TRUE(daemonRequests[0].starts_with("/up ")) << daemonRequests[0];
    // This address came from the reply to the creation, so it shows that the tunnel was brought up
    // with what the server assigned.
    EXPECT_NE(daemonRequests[0].find("\"virtual_ip\":\"10.99.0.1\""), std::string::npos) << daemonRequests[0];
    EXPECT_TRUE(daemonRequests[1].starts_with("/add_peer ")) << daemonRequests[1];
    EXPECT_NE(daemonRequests[1].find(FakeCoordinator::kGuestKey), std::string::npos) << daemonRequests[1];

    // The host's close of the window (the title bar, Alt+F4) asks first, saying who would go.
    ASSERT_TRUE(requestWindowClose(*display_->name(), "Quintarel"));
    Result<json> question = session->waitFor(
        "const modal = document.getElementById('custom-modal');"
        "return !modal.classList.contains('hidden') && document.getElementById('modal-msg').textContent",
        kSettleSeconds);
    ASSERT_TRUE(question.has_value()) << question.error();
    EXPECT_EQ(*question,
              "Si cierras Quintarel, la sala se cerrará para todos: 1 jugador más saldrá de ella. "
              "¿Seguro que quieres salir?");
    // Once the dialog's entrance has played.
    Result<json> settled = session->waitFor(
        "return document.getElementById('custom-modal').getAnimations({ subtree: true })"
        ".every((a) => a.playState !== 'running')",
        kSettleSeconds);
    ASSERT_TRUE(settled.has_value()) << settled.error();
    keepScreenshot(*session, "orvik-gui-cerrar-anfitrion.png");
    // Taken while the question is still open: the room must not be closed before the user has
    // answered.
    std::vector<std::string> beforeAnswer = coordinator_->requests();
    EXPECT_EQ(std::ranges::find(beforeAnswer, "DELETE /cerrar/AB12"), beforeAnswer.end());

    // Closing the window ends the session: the room is closed on the server and the tunnel taken down.
    (void)session->execute("document.getElementById('btn-modal-ok').click(); return true;");
    // Both halves of the ending must be there, in either order. /down has to be the last command,
    // so one sent after it would keep this false; the empty check protects back().
    auto ended = [&] {
        std::vector<std::string> coordinator = coordinator_->requests();
        std::vector<std::string> daemon = daemon_->requests();
        return std::ranges::find(coordinator, "DELETE /cerrar/AB12") != coordinator.end() &&
               !daemon.empty() && daemon.back().starts_with("/down");
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kSettleSeconds);
    while (!ended() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Asks once more, so an ending that arrives during the last sleep still counts.
    EXPECT_TRUE(ended());
}

// The headless program ends its session on a stop signal (logging out, Ctrl+C, a service manager): it
// leaves the room and takes the tunnel down before it exits, although its input is still open.
TEST(OrvikGuiHeadlessSessionTest, AStopSignalLeavesTheRoomAndTakesTheTunnelDown) {
    // This test has no fixture, so it repeats the steps of prepareNetwork. Being in the test body
    // itself, the skip and the failures end the test directly.
    if (::geteuid() != 0) {
        if (std::getenv("CI") != nullptr) {
            FAIL() << "needs root for a network namespace of its own";
        }
        GTEST_SKIP() << "needs root for a network namespace of its own";
    }
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    ASSERT_TRUE(bringLoopbackUp());

    TempDir dir;
    const std::string apiKey(48, 'A');
    const std::string token(64, 'a');
    const std::string program = (dir.path() / "bin/orvik-gui").string();
    std::filesystem::create_directories(dir.path() / "bin");
    std::filesystem::copy_file(ORVIK_GUI, program);
    std::ofstream((dir.path() / "bin/quintarel_daemon.token").string()) << token << "\n";
    FixedPortDaemon daemon(token);
    ASSERT_TRUE(daemon.listening());
    FakeCoordinator coordinator(apiKey);
    ASSERT_TRUE(coordinator.listening());

    // Standard input is a FIFO that the test keeps open, so only the signal can end the input.
    const std::string input = (dir.path() / "entrada").string();
    ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0) << std::strerror(errno);
    // Opened for reading and writing, a FIFO on Linux does not wait for a partner. The test then
    // counts as a writer, so the shell's open for reading returns at once and the program sees no
    // end of input. O_CLOEXEC keeps the descriptor out of the child.
    const int writer = ::open(input.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0) << std::strerror(errno);
    const std::string log = (dir.path() / "log").string();
    // The shell is there for the redirection: $0 is the program and $1 the FIFO. exec replaces the
    // shell, so the signal sent to this pid reaches the program itself.
    ChildProcess headless({"/bin/sh", "-c", "exec \"$0\" --headless < \"$1\"", program, input},
                          {{"ORVIK_API_KEY", apiKey},
                           {"XDG_STATE_HOME", (dir.path() / "state").string()},
                           {"ORVIK_PRIMARY_HOST", "localhost"},
                           {"ORVIK_SECONDARY_ADDR", "127.0.0.1"},
                           {"ORVIK_PUBLIC_IP_URL", "http://127.0.0.1:9/ip"},
                           {"ORVIK_ROUTE_PROBE", "127.0.0.1:80"}},
                          {}, log);
    ASSERT_TRUE(headless.started());
    auto send = [writer](const std::string& line) {
        return ::write(writer, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    };
    auto until = [](const std::function<bool()>& condition) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kSettleSeconds);
        while (!condition() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return condition();
    };
    // Searches the whole log for the start of an answer. The id ties it to its call, and the match
    // is literal, so the order of the keys counts.
    auto answered = [&](const std::string& start) {
        return until([&] { return readFile(log).find(start) != std::string::npos; });
    };
    // Calls run side by side: the switch has answered before the create goes out.
    ASSERT_TRUE(send(R"({"id":1,"method":"CambiarServidor","args":["127.0.0.1"]})"
                     "\n"));
    ASSERT_TRUE(answered(R"({"id":1,"result":{"api_base":"http://127.0.0.1:8000",)")) << readFile(log);
    ASSERT_TRUE(send(R"({"id":2,"method":"CrearMundo","args":["Ana"]})"
                     "\n"));
    ASSERT_TRUE(answered(R"({"id":2,"result":{"codigo":"AB12","ok":true)")) << readFile(log);

    ASSERT_EQ(::kill(headless.pid(), SIGTERM), 0);
    // Status 0 means that the program handled the signal and exited by itself. The FIFO is closed
    // only after this, so an end of input cannot be what stopped it.
    EXPECT_EQ(headless.wait(kSettleSeconds), 0) << readFile(log);
    ::close(writer);

    // The program has already exited, so the records are complete and need no polling, unlike in
    // the window test.
    std::vector<std::string> asked = coordinator.requests();
    EXPECT_NE(std::ranges::find(asked, "DELETE /cerrar/AB12"), asked.end());
    std::vector<std::string> commands = daemon.requests();
    ASSERT_FALSE(commands.empty());
    EXPECT_TRUE(commands.back().starts_with("/down")) << commands.back();
    EXPECT_NE(readFile(log).find("[INFO] Señal SIGTERM recibida: cerrando la sesión y saliendo"), std::string::npos);
}

}  // namespace
}  // namespace quintarel::gui::testing
