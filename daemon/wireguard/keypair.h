#pragma once

#include "common/instant.h"
#include "daemon/wireguard/crypto.h"
#include "daemon/wireguard/handshake.h"
#include "daemon/wireguard/replay_window.h"

#include <cstdint>
#include <optional>
#include <vector>

// The keys of one session and the transport messages sealed and opened with them. Sealing and opening
// depend on a keypair and a counter alone, the counter assigned (sending) or read (receiving) by the
// core; only ReplayWindow::accept, run in the order the core chooses, changes the session's state. The
// sealer and the opener keep a cipher context each, so one thread at a time seals, and one opens, with
// a keypair.
namespace quintarel::wireguard {

struct Keypair {
    Key sendKey{};
    Key receiveKey{};
    TransportSealer sealer;
    TransportOpener opener;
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
std::vector<std::uint8_t> sealTransport(Keypair& keypair, std::uint64_t counter, ByteView plaintext, std::size_t mtu);

// The padded plaintext of a transport message whose header was read already; nothing if it does not
// authenticate.
std::optional<std::vector<std::uint8_t>> openTransport(Keypair& keypair, std::uint64_t counter, ByteView message);

}  // namespace quintarel::wireguard
