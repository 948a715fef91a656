#include "gui/daemon/tunnel_key.h"

#include "common/encoding.h"
#include "common/keys.h"

#include <gtest/gtest.h>

#include <string>

namespace quintarel::gui {
namespace {

TEST(TunnelKey, IsThePublicKeyOfTheDevicesPrivateKey) {
    const KeyPair keys = generateKeyPair();
    const std::string privateHex = toHex(keys.privateKey);
    const std::string publicBase64 = toBase64(keys.publicKey);
    const std::string peerHex(64, '4');
    struct Case {
        std::string name;
        std::string listing;
        std::optional<std::string> key;
    };
    const Case cases[] = {
        {"device lines, then a peer",
         "private_key=" + privateHex + "\nlisten_port=51820\npublic_key=" + peerHex + "\n\n", publicBase64},
        {"after the listen port, without a final newline", "listen_port=51820\nprivate_key=" + privateHex,
         publicBase64},
        {"no private key", "listen_port=51820\npublic_key=" + peerHex + "\n", std::nullopt},
        {"a private key among a peer's lines is not the device's",
         "public_key=" + peerHex + "\nprivate_key=" + privateHex + "\n", std::nullopt},
        {"not hex", "private_key=" + std::string(64, 'z') + "\n", std::nullopt},
        {"not 32 bytes", "private_key=abcd\n", std::nullopt},
        {"the daemon's text for no tunnel", "WireGuard device not initialized\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tunnelPublicKey(c.listing), c.key);
    }
}

}  // namespace
}  // namespace quintarel::gui
