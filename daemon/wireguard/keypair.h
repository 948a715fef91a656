#pragma once

#include "common/instant.h"
#include "daemon/wireguard/crypto.h"
#include "daemon/wireguard/handshake.h"
#include "daemon/wireguard/replay_window.h"

#include <cstdint>
#include <optional>
#include <vector>

// The keys of one session and the transport messages sealed and opened with them. Sealing and opening
// are functions of a keypair and a counter alone, so that they can run on worker threads once the core
// has assigned the counter (sending) or read it (receiving); only ReplayWindow::accept, run in the
// order the core chooses, changes state.
namespace quintarel::wireguard {

struct Keypair {
    Key sendKey{};
    Key receiveKey{};
    std::uint64_t nextSendCounter = 0;
    ReplayWindow replay;
    Instant created{};
    bool initiator = false;
    std::uint32_t localIndex = 0;
    std::uint32_t remoteIndex = 0;

    Keypair(SessionKeys&& keys, Instant createdAt, bool weInitiated, std::uint32_t local, std::uint32_t remote);
    Keypair(const Keypair&) = delete;
    Keypair& operator=(const Keypair&) = delete;
    ~Keypair();
};

// Plaintexts are padded with zeros to a multiple of 16 bytes, but never beyond the MTU.
std::size_t paddedSize(std::size_t plaintextSize, std::size_t mtu);

// A whole transport message carrying `plaintext` (an IP packet, or nothing for a keepalive).
std::vector<std::uint8_t> sealTransport(const Keypair& keypair, std::uint64_t counter, ByteView plaintext,
                                        std::size_t mtu);

// The padded plaintext of a transport message whose header was read already; nothing if it does not
// authenticate.
std::optional<std::vector<std::uint8_t>> openTransport(const Keypair& keypair, std::uint64_t counter,
                                                       ByteView message);

}  // namespace quintarel::wireguard
