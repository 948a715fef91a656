#include "common/encoding.h"
#include "daemon/wireguard/uapi.h"
#include "daemon/wireguard/wiped_string.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>

namespace quintarel::wireguard {
namespace {

class Uapi : public ::testing::Test {
protected:
    Engine engine{Engine::Options{}};
    Instant now{};
    Actions out;
    const std::string peer1 = std::string(63, '1') + "a";
    const std::string peer2 = std::string(64, 'b');

    int set(const std::string& text) { return uapiErrno(uapiSet(engine, text, now, out)); }
    Peer* find(const std::string& hex) {
        Key key{};
        auto bytes = *fromHex(hex);
        std::copy(bytes.begin(), bytes.end(), key.begin());
        return engine.findPeer(key);
    }
};

TEST_F(Uapi, AnswersTheErrorNumbersOfTheStandardImplementation) {
    const std::string key = std::string(64, 'A');
    struct Case {
        std::string text;
        int expected;
    };
    const std::vector<Case> cases = {
        {"", 0},
        {"private_key=" + key + "\nlisten_port=51820\n", 0},
        {"private_key=" + std::string(64, '0') + "\n", 0},
        {"listen_port=0\nfwmark=0\nfwmark=4294967295\n", 0},
        {"replace_peers=true\n", 0},
        {"private_key=" + key.substr(1) + "\n", -EINVAL},
        {"private_key=" + key.substr(1) + "g\n", -EINVAL},
        {"private_key= " + key + "\n", -EINVAL},
        {"listen_port=65536\n", -EINVAL},
        {"listen_port=-1\n", -EINVAL},
        {"listen_port=\n", -EINVAL},
        {"fwmark=4294967296\n", -EINVAL},
        {"replace_peers=false\n", -EINVAL},
        {"preshared_key=" + key + "\n", -EINVAL},
        {"unknown=1\n", -EINVAL},
        {"no equals sign\n", -EPROTO},
        {"public_key=" + key + "\nprotocol_version=1\nendpoint=[::1]:1\n", 0},
        {"public_key=" + key + "\nupdate_only=true\nremove=true\n", 0},
        {"public_key=" + key + "\nreplace_allowed_ips=true\nallowed_ip=10.0.0.0/24\nallowed_ip=::/0\n", 0},
        {"public_key=" + key + "\npreshared_key=" + std::string(64, 'f') + "\npersistent_keepalive_interval=65535\n",
         0},
        {"public_key=" + key.substr(2) + "\n", -EINVAL},
        {"public_key=" + key + "\nendpoint=localhost:51820\n", -EINVAL},
        {"public_key=" + key + "\nallowed_ip=10.0.0.1\n", -EINVAL},
        {"public_key=" + key + "\npersistent_keepalive_interval=65536\n", -EINVAL},
        {"public_key=" + key + "\nprotocol_version=2\n", -EINVAL},
        {"public_key=" + key + "\nremove=1\n", -EINVAL},
        {"public_key=" + key + "\nupdate_only=false\n", -EINVAL},
        {"public_key=" + key + "\nreplace_allowed_ips=yes\n", -EINVAL},
        {"public_key=" + key + "\npreshared_key=00\n", -EINVAL},
        {"public_key=" + key + "\nlisten_port=1\n", -EINVAL},
        {"public_key=" + key + "\nprivate_key=" + key + "\n", -EINVAL},
        {"public_key=" + key + "\nbroken\n", -EPROTO},
    };
    for (const auto& c : cases) {
        Engine fresh{Engine::Options{}};
        Actions actions;
        EXPECT_EQ(uapiErrno(uapiSet(fresh, c.text, now, actions)), c.expected) << c.text;
    }
}

// A refusal names the line, so that an error text can say which one; never with a secret in it.
TEST_F(Uapi, RefusalsNameTheirLineWithoutSecrets) {
    const std::string key = std::string(64, 'A');
    struct Case {
        std::string text;
        int code;
        std::size_t lineNumber;
        std::string line;
        std::string described;
    };
    const std::vector<Case> cases = {
        {"listen_port=51820\nfwmark=x\n", -EINVAL, 2, "fwmark=x", "line 2: fwmark=x"},
        {"unknown=1\n", -EINVAL, 1, "unknown=1", "line 1: unknown=1"},
        {"private_key=" + key.substr(1) + "\n", -EINVAL, 1, "private_key", "line 1: private_key"},
        {"public_key=" + key + "\npreshared_key=00\n", -EINVAL, 2, "preshared_key", "line 2: preshared_key"},
        {"public_key=" + key + "\nendpoint=192.0.2.1:1\nallowed_ip=10.0.0.300/32\n", -EINVAL, 3,
         "allowed_ip=10.0.0.300/32", "line 3: allowed_ip=10.0.0.300/32"},
        {"public_key=" + key + "\nbroken\n", -EPROTO, 2, "", "line 2: no '='"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Engine fresh{Engine::Options{}};
        Actions actions;
        auto refused = uapiSet(fresh, c.text, now, actions);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, c.code);
        EXPECT_EQ(refused.error().lineNumber, c.lineNumber);
        EXPECT_EQ(refused.error().line, c.line);
        EXPECT_EQ(describe(refused.error()), c.described);
    }
}

// The runner binds the port and marks its sockets through hooks, in the lines' turn.
TEST_F(Uapi, HooksApplyThePortAndTheMarkOfTheDevice) {
    std::vector<std::string> calls;
    UapiHooks hooks{[&](std::uint16_t port) {
                        calls.push_back(fmt::format("port {}", port));
                        return port == 1 ? -EADDRINUSE : 0;
                    },
                    [&](std::uint32_t mark) {
                        calls.push_back(fmt::format("mark {}", mark));
                        return 0;
                    }};
    auto refused = uapiSet(engine, "listen_port=2\nfwmark=7\nlisten_port=1\nfwmark=8\n", now, out, hooks);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, -EADDRINUSE);
    EXPECT_EQ(describe(refused.error()), "line 3: listen_port=1");
    EXPECT_EQ(calls, (std::vector<std::string>{"port 2", "mark 7", "port 1"}));
    EXPECT_EQ(engine.listenPort(), 0) << "a hook records what it applied itself";

    calls.clear();
    EXPECT_EQ(uapiErrno(uapiSet(engine, "public_key=" + peer1 + "\nlisten_port=3\n", now, out, hooks)), -EINVAL);
    EXPECT_TRUE(calls.empty()) << "after public_key the lines are the peer's";
}

TEST_F(Uapi, GetListsDeviceAndPeersInTheStandardOrder) {
    ASSERT_EQ(set("private_key=" + std::string(62, '0') + "a8\nlisten_port=51820\n"
                  "public_key=" + peer1 + "\nendpoint=192.0.2.7:51820\nallowed_ip=10.99.0.5/32\n"
                  "allowed_ip=10.98.0.0/16\npersistent_keepalive_interval=12\n"),
              0);
    std::string expected =
        "private_key=" + std::string(62, '0') + "a8\n"
        "listen_port=51820\n"
        "public_key=" + peer1 + "\n"
        "preshared_key=" + std::string(64, '0') + "\n"
        "protocol_version=1\n"
        "endpoint=192.0.2.7:51820\n"
        "last_handshake_time_sec=0\n"
        "last_handshake_time_nsec=0\n"
        "tx_bytes=0\n"
        "rx_bytes=0\n"
        "persistent_keepalive_interval=12\n"
        "allowed_ip=10.98.0.0/16\n"
        "allowed_ip=10.99.0.5/32\n";
    EXPECT_EQ(uapiGet(engine), expected);
    EXPECT_EQ(uapiGet(Engine{Engine::Options{}}), "") << "a blank device lists nothing";
}

TEST_F(Uapi, PeerOperationsFollowTheirFlags) {
    ASSERT_EQ(set("public_key=" + peer1 + "\nallowed_ip=10.0.0.1/32\n"), 0);
    ASSERT_EQ(set("public_key=" + peer1 + "\nallowed_ip=10.0.0.2/32\n"), 0);
    EXPECT_EQ(engine.allowedIpsOf(*find(peer1)).size(), 2u) << "allowed IPs add up";
    ASSERT_EQ(set("public_key=" + peer1 + "\nreplace_allowed_ips=true\nallowed_ip=10.0.0.3/32\n"), 0);
    EXPECT_EQ(engine.allowedIpsOf(*find(peer1)).size(), 1u);

    ASSERT_EQ(set("public_key=" + peer2 + "\nupdate_only=true\nallowed_ip=10.0.0.9/32\n"), 0);
    EXPECT_EQ(find(peer2), nullptr) << "update_only creates nothing";
    ASSERT_EQ(set("public_key=" + peer2 + "\nallowed_ip=10.0.0.3/32\n"), 0);
    EXPECT_TRUE(engine.allowedIpsOf(*find(peer1)).empty()) << "a prefix has one owner";

    ASSERT_EQ(set("public_key=" + peer1 + "\nremove=true\nendpoint=192.0.2.1:1\n"), 0);
    EXPECT_EQ(find(peer1), nullptr);
    EXPECT_NE(find(peer2), nullptr);
    ASSERT_EQ(set("public_key=" + peer1 + "\nremove=true\n"), 0) << "removing a key that is no peer";
    EXPECT_EQ(find(peer1), nullptr) << "makes none";
    EXPECT_EQ(set("public_key=" + peer1 + "\nbroken\n"), -EPROTO);
    EXPECT_NE(find(peer1), nullptr) << "a public_key line before a refused one stays applied";
    ASSERT_EQ(set("public_key=" + peer1 + "\nremove=true\n"), 0);

    EXPECT_EQ(set("public_key=" + peer1 + "\nendpoint=192.0.2.1:1\nendpoint=bad\n"), -EINVAL);
    ASSERT_NE(find(peer1), nullptr) << "lines before the refused one stay applied";
    EXPECT_TRUE(find(peer1)->endpoint);

    ASSERT_EQ(set("replace_peers=true\npublic_key=" + peer2 + "\n"), 0);
    EXPECT_EQ(find(peer1), nullptr);
    EXPECT_NE(find(peer2), nullptr);
}

TEST_F(Uapi, OurOwnPublicKeyIsNeverAPeer) {
    Key privateKey = newPrivateKey();
    std::string own = toHex(publicKeyOf(privateKey));
    ASSERT_EQ(set("public_key=" + own + "\n"), 0);
    ASSERT_NE(find(own), nullptr);
    ASSERT_EQ(set("private_key=" + toHex(privateKey) + "\n"), 0);
    EXPECT_EQ(find(own), nullptr) << "the peer with our key goes away";
    ASSERT_EQ(set("public_key=" + own + "\nallowed_ip=10.0.0.1/32\n"), 0);
    EXPECT_EQ(find(own), nullptr);
}

}  // namespace
}  // namespace quintarel::wireguard

namespace quintarel::wireguard {
namespace {

TEST(WipedString, KeepsItsTextAcrossGrowthAndErasure) {
    WipedString text("private_key=");
    const std::string key(64, 'a');
    for (int i = 0; i < 50; ++i) {
        text.append(key);
    }
    EXPECT_EQ(text.size(), 12u + 50 * 64);
    EXPECT_TRUE(text.view().starts_with("private_key=aaaa"));
    text.erasePrefix(12);
    EXPECT_EQ(text.view(), std::string(50 * 64, 'a'));
    WipedString copy = text;
    text.clear();
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(copy.size(), 50u * 64);

    std::string moved(100, 'k');
    WipedString taken = WipedString::adopt(std::move(moved));
    EXPECT_EQ(taken.view(), std::string(100, 'k'));
}

}  // namespace
}  // namespace quintarel::wireguard
