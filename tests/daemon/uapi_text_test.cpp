#include "daemon/device_log.h"
#include "daemon/platform/linux/uapi_client.h"
#include "daemon/uapi_text.h"

#include "common/encoding.h"
#include "common/keys.h"

#include <gtest/gtest.h>

namespace quintarel::daemon {
namespace {

TEST(UapiText, DeviceTextCarriesTheKeyAsReceived) {
    std::string key = std::string(32, 'A') + std::string(32, '0');
    EXPECT_EQ(deviceText(key), "private_key=" + key + "\nlisten_port=51820\n");
}

TEST(UapiText, PeerTextReencodesTheKeyAsLowercaseHex) {
    Key key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<std::uint8_t>(0xf0 + (i % 16));
    }
    EXPECT_EQ(peerText(key, "[2001:db8::1]:51820", "10.99.0.5"),
              "public_key=f0f1f2f3f4f5f6f7f8f9fafbfcfdfefff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff\n"
              "endpoint=[2001:db8::1]:51820\n"
              "allowed_ip=10.99.0.5/32\n"
              "persistent_keepalive_interval=12\n");
}

TEST(UapiText, DebugListingDropsKeyLinesAndEndsWithAnEmptyLine) {
    std::string get =
        "private_key=aaaa\n"
        "listen_port=51820\n"
        "public_key=bbbb\n"
        "preshared_key=0000\n"
        "protocol_version=1\n"
        "private_key_extra=kept\n"
        "allowed_ip=10.99.0.5/32\n";
    EXPECT_EQ(debugListing(get),
              "listen_port=51820\n"
              "public_key=bbbb\n"
              "protocol_version=1\n"
              "private_key_extra=kept\n"
              "allowed_ip=10.99.0.5/32\n"
              "\n");
    EXPECT_EQ(debugListing(""), "\n");
}

// Instead of the private key, the device's public key, so that a client can tell whose tunnel it is.
TEST(UapiText, DebugListingNamesTheDevicesPublicKey) {
    const KeyPair keys = generateKeyPair();
    const std::string device = "private_key=" + toHex(keys.privateKey) + "\nlisten_port=51820\n";
    const std::string named = "listen_port=51820\ndevice_pubkey=" + toHex(keys.publicKey) + "\n";
    EXPECT_EQ(debugListing(device), named + "\n");
    const std::string peer = "public_key=" + std::string(64, 'b') + "\nprotocol_version=1\n";
    EXPECT_EQ(debugListing(device + peer), named + peer + "\n");
    EXPECT_EQ(debugListing("private_key=abcd\nlisten_port=51820\n"), "listen_port=51820\n\n")
        << "a key that does not read names nothing";
}

TEST(UapiAnswer, SplitsLinesFromTheErrorNumber) {
    auto ok = linux_backend::parseUapiAnswer("listen_port=51820\nerrno=0\n\n");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->first, "listen_port=51820\n");
    EXPECT_EQ(ok->second, 0);

    auto refused = linux_backend::parseUapiAnswer("errno=-98\n\n");
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->first, "");
    EXPECT_EQ(refused->second, -98);

    for (const char* broken : {"", "errno=0\n", "listen_port=1\n\n", "errno=x\n\n"}) {
        EXPECT_FALSE(linux_backend::parseUapiAnswer(broken).has_value()) << broken;
    }
}

TEST(DeviceLog, ReplacesTheDeviceTagAndTime) {
    const std::string stamp = "2026/01/02 03:04:05 ";
    EXPECT_EQ(deviceLogLine(
                  "ERROR: (Quintarel-LAN) 2025/12/31 23:59:59 IPC error -98: failed to set listen_port\n", stamp),
              "ERROR: (Quintarel-DAEMON) 2026/01/02 03:04:05 IPC error -98: failed to set listen_port\n");
    EXPECT_EQ(deviceLogLine("panic: something", stamp),
              "ERROR: (Quintarel-DAEMON) 2026/01/02 03:04:05 panic: something\n");
}

}  // namespace
}  // namespace quintarel::daemon
