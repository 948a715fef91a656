// The engine's control socket, as `wg` and the UAPI client speak to it: answers, errno lines, the
// socket's mode and the directory it refuses.
#include "daemon/platform/linux/uapi_client.h"
#include "daemon/platform/linux/uapi_server.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <mutex>

namespace quintarel::daemon::linux_backend {
namespace {

using namespace std::chrono_literals;

struct Recorded {
    std::mutex mu;
    std::vector<std::string> sets;
};

UapiServer::Handlers handlers(Recorded& recorded) {
    return {[&recorded](std::string_view lines) {
                std::lock_guard lock(recorded.mu);
                recorded.sets.emplace_back(lines);
                return lines.starts_with("bad") ? -EINVAL : 0;
            },
            [] { return std::string("listen_port=51820\n"); }};
}

TEST(UapiServer, AnswersGetAndSetWithTheirErrno) {
    quintarel::testing::TempDir temp;
    const auto directory = temp.path() / "wireguard";
    Recorded recorded;
    auto server = UapiServer::start(directory, "Quintarel-LAN", handlers(recorded));
    ASSERT_TRUE(server) << server.error();
    const auto socket = directory / "Quintarel-LAN.sock";

    struct stat info{};
    ASSERT_EQ(::stat(socket.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    auto got = uapiGet(socket, 5s);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, "listen_port=51820\n");
    EXPECT_TRUE(uapiSet(socket, "listen_port=1\n", 5s));
    auto refused = uapiSet(socket, "bad=1\n", 5s);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("-22"), std::string::npos) << refused.error();
    {
        std::lock_guard lock(recorded.mu);
        EXPECT_EQ(recorded.sets, (std::vector<std::string>{"listen_port=1\n", "bad=1\n"}));
    }

    (*server)->stop();
    EXPECT_FALSE(std::filesystem::exists(socket)) << "the socket file goes with the server";
    (*server)->stop();
}

TEST(UapiServer, RefusesADirectoryOthersCanWrite) {
    quintarel::testing::TempDir temp;
    Recorded recorded;
    const auto shared = temp.path() / "shared";
    std::filesystem::create_directory(shared);
    ::chmod(shared.c_str(), 0777);
    EXPECT_FALSE(UapiServer::start(shared, "Quintarel-LAN", handlers(recorded)));

    const auto link = temp.path() / "link";
    std::filesystem::create_directory_symlink(temp.path(), link);
    EXPECT_FALSE(UapiServer::start(link, "Quintarel-LAN", handlers(recorded))) << "a link is not followed";
}

}  // namespace
}  // namespace quintarel::daemon::linux_backend

namespace quintarel::daemon::linux_backend {
namespace {

TEST(UapiServer, StopsWhileAClientDoesNotReadItsAnswer) {
    quintarel::testing::TempDir temp;
    const auto directory = temp.path() / "wireguard";
    std::atomic<int> answered{0};
    UapiServer::Handlers large{[](std::string_view) { return 0; },
                               [&answered] {
                                   ++answered;
                                   return std::string(8 << 20, 'x');
                               }};
    auto server = UapiServer::start(directory, "Quintarel-LAN", std::move(large));
    ASSERT_TRUE(server) << server.error();

    UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (directory / "Quintarel-LAN.sock").string();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const std::string request = "get=1\n\n";
    ASSERT_EQ(::send(client.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    // The answer is far larger than the socket buffers, so the server is stuck writing it.
    while (answered.load() == 0) {
        std::this_thread::sleep_for(1ms);
    }
    (*server)->stop();
    EXPECT_FALSE(std::filesystem::exists(directory / "Quintarel-LAN.sock"));
}

}  // namespace
}  // namespace quintarel::daemon::linux_backend
