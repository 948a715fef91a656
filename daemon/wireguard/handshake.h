#pragma once

#include "common/wireguard/messages.h"
#include "daemon/wireguard/crypto.h"

#include <optional>

// The Noise_IKpsk2 handshake of the protocol, as pure functions over the state one peer keeps. mac1
// and mac2 are not part of it (see cookie.h).
namespace quintarel::wireguard {

// Our own static key pair.
struct Identity {
    Key privateKey{};
    Key publicKey{};

    Identity() = default;
    Identity(const Identity&) = delete;
    Identity& operator=(const Identity&) = delete;
    ~Identity();
};

// The two transport keys that a finished handshake yields.
struct SessionKeys {
    Key send{};
    Key receive{};

    SessionKeys() = default;
    SessionKeys(const SessionKeys&) = delete;
    SessionKeys& operator=(const SessionKeys&) = delete;
    SessionKeys(SessionKeys&& other) noexcept;
    ~SessionKeys();
};

// The handshake with one peer. Every secret in it is wiped by clear() and by the destructor.
struct Handshake {
    enum class State { Idle, InitiationSent, InitiationReceived };

    State state = State::Idle;
    Hash hash{};
    Hash chainingKey{};
    Key localEphemeral{};
    Key remoteEphemeral{};
    std::uint32_t localIndex = 0;
    std::uint32_t remoteIndex = 0;

    Handshake() = default;
    Handshake(const Handshake&) = delete;
    Handshake& operator=(const Handshake&) = delete;
    ~Handshake();

    void clear();
};

// Starts a handshake to the peer `remoteStatic`: the initiation to send, macs left zero. Nothing when
// the peer's key is of small order: no shared secret would protect our static key or the timestamp.
std::optional<Initiation> createInitiation(const Identity& self, const Key& remoteStatic, Handshake& handshake,
                            std::uint32_t localIndex, const Timestamp& now);

// What a valid initiation reveals before it is known to come from a configured peer.
struct ReceivedInitiation {
    Key remoteStatic{};
    Timestamp timestamp{};
    Hash hash{};
    Hash chainingKey{};
    Key remoteEphemeral{};
    std::uint32_t sender = 0;

    ReceivedInitiation() = default;
    ReceivedInitiation(const ReceivedInitiation&) = delete;
    ReceivedInitiation& operator=(const ReceivedInitiation&) = delete;
    ReceivedInitiation(ReceivedInitiation&& other) noexcept;
    ~ReceivedInitiation();
};

// Decrypts an initiation addressed to `self`; nothing if it does not decrypt.
std::optional<ReceivedInitiation> consumeInitiation(const Identity& self, const Initiation& message);

// Takes a received initiation into the peer's handshake, which then answers it with createResponse.
void acceptInitiation(Handshake& handshake, ReceivedInitiation&& received);

// The response to the initiation taken by acceptInitiation, macs left zero, and the session keys.
// Nothing if the handshake is not in that state or a key agreement fails.
std::optional<std::pair<Response, SessionKeys>> createResponse(Handshake& handshake, const Key& remoteStatic,
                                                              const Key& presharedKey, std::uint32_t localIndex);

// Completes a handshake that we started; nothing if the response does not belong to it or does not
// decrypt. The handshake is cleared on success.
std::optional<SessionKeys> consumeResponse(const Identity& self, Handshake& handshake, const Key& presharedKey,
                                           const Response& message);

}  // namespace quintarel::wireguard
