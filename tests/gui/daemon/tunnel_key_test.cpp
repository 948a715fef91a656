/*
 * Checks that tunnelPublicKey finds the device's own public key in a listing and returns it in
 * Base64, or nothing when the listing has no usable one.
 */
#include "gui/daemon/tunnel_key.h"

#include "common/encoding.h"
#include "common/keys.h"

#include <gtest/gtest.h>

#include <string>

namespace quintarel::gui {
namespace {

TEST(TunnelKey, IsTheDevicesPublicKey) {
    // A fresh pair is made on each run, and both spellings come from the same bytes, so the
    // expected value needs no fixed key.
    const KeyPair keys = generateKeyPair();
    const std::string deviceHex = toHex(keys.publicKey);
    const std::string publicBase64 = toBase64(keys.publicKey);
    const std::string peerHex(64, '4');
    struct Case {
        std::string name;
        std::string listing;
        std::optional<std::string> key;
    };
    // The device's lines end at the first public_key, so a device_pubkey after it is ignored. The
    // two malformed rows differ: 64 letters z have the right length but are not hex, while "abcd"
    // is hex but only two bytes.
    const Case cases[] = {
        {"device lines, then a peer",
         "device_pubkey=" + deviceHex + "\nlisten_port=51820\npublic_key=" + peerHex + "\n\n", publicBase64},
        {"after the listen port, without a final newline", "listen_port=51820\ndevice_pubkey=" + deviceHex,
         publicBase64},
        {"no device key", "listen_port=51820\npublic_key=" + peerHex + "\n", std::nullopt},
        {"a device key among a peer's lines is not the device's",
         "public_key=" + peerHex + "\ndevice_pubkey=" + deviceHex + "\n", std::nullopt},
        {"not hex", "device_pubkey=" + std::string(64, 'z') + "\n", std::nullopt},
        {"not 32 bytes", "device_pubkey=abcd\n", std::nullopt},
        {"the daemon's text for no tunnel", "WireGuard device not initialized\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tunnelPublicKey(c.listing), c.key);
    }
}

}  // namespace
}  // namespace quintarel::gui
