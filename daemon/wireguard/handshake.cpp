#include "daemon/wireguard/handshake.h"

#include <string_view>

namespace quintarel::wireguard {
namespace {

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";

// The chaining key and hash every handshake to `responderStatic` starts from.
void initialize(Hash& chainingKey, Hash& hashValue, const Key& responderStatic) {
    chainingKey = hash({textBytes(kConstruction)});
    hashValue = hash({chainingKey, textBytes(kIdentifier)});
    hashValue = hash({hashValue, responderStatic});
}

void mixHash(Hash& hashValue, ByteView data) {
    hashValue = hash({hashValue, data});
}

// One KDF step that replaces the chaining key and, if asked, yields a key as well.
void mixKey(Hash& chainingKey, ByteView input, Key* key = nullptr) {
    std::array<Hash, 2> out{};
    kdf(chainingKey, input, std::span(out.data(), key ? 2 : 1));
    chainingKey = out[0];
    if (key) {
        *key = out[1];
    }
    wipe(out[0]);
    wipe(out[1]);
}

// Mixes the shared secret of `privateKey` and `publicKey` into the chaining key; false if it is zero.
bool mixDh(Hash& chainingKey, const Key& privateKey, const Key& publicKey, Key* key = nullptr) {
    Key shared{};
    bool ok = x25519(shared, privateKey, publicKey);
    if (ok) {
        mixKey(chainingKey, shared, key);
    }
    wipe(shared);
    return ok;
}

SessionKeys split(const Hash& chainingKey, bool initiator) {
    std::array<Hash, 2> out{};
    kdf(chainingKey, {}, out);
    SessionKeys keys;
    keys.send = initiator ? out[0] : out[1];
    keys.receive = initiator ? out[1] : out[0];
    wipe(out[0]);
    wipe(out[1]);
    return keys;
}

}  // namespace

Identity::~Identity() {
    wipe(privateKey);
}

SessionKeys::SessionKeys(SessionKeys&& other) noexcept : send(other.send), receive(other.receive) {
    wipe(other.send);
    wipe(other.receive);
}

SessionKeys::~SessionKeys() {
    wipe(send);
    wipe(receive);
}

Handshake::~Handshake() {
    clear();
}

void Handshake::clear() {
    state = State::Idle;
    wipe(hash);
    wipe(chainingKey);
    wipe(localEphemeral);
    wipe(remoteEphemeral);
    localIndex = 0;
    remoteIndex = 0;
}

ReceivedInitiation::ReceivedInitiation(ReceivedInitiation&& other) noexcept
    : remoteStatic(other.remoteStatic),
      timestamp(other.timestamp),
      hash(other.hash),
      chainingKey(other.chainingKey),
      remoteEphemeral(other.remoteEphemeral),
      sender(other.sender) {
    wipe(other.hash);
    wipe(other.chainingKey);
}

ReceivedInitiation::~ReceivedInitiation() {
    wipe(hash);
    wipe(chainingKey);
}

std::optional<Initiation> createInitiation(const Identity& self, const Key& remoteStatic, Handshake& handshake,
                                           std::uint32_t localIndex, const Timestamp& now) {
    handshake.clear();
    Hash& ck = handshake.chainingKey;
    Hash& h = handshake.hash;
    initialize(ck, h, remoteStatic);

    Initiation message;
    message.sender = localIndex;
    handshake.localEphemeral = newPrivateKey();
    message.ephemeral = publicKeyOf(handshake.localEphemeral);
    mixKey(ck, message.ephemeral);
    mixHash(h, message.ephemeral);

    Key key{};
    if (!mixDh(ck, handshake.localEphemeral, remoteStatic, &key)) {
        handshake.clear();
        return std::nullopt;
    }
    seal(message.encryptedStatic, key, 0, self.publicKey, h);
    mixHash(h, message.encryptedStatic);

    if (!mixDh(ck, self.privateKey, remoteStatic, &key)) {
        wipe(key);
        handshake.clear();
        return std::nullopt;
    }
    seal(message.encryptedTimestamp, key, 0, now, h);
    mixHash(h, message.encryptedTimestamp);
    wipe(key);

    handshake.state = Handshake::State::InitiationSent;
    handshake.localIndex = localIndex;
    return message;
}

std::optional<ReceivedInitiation> consumeInitiation(const Identity& self, const Initiation& message) {
    ReceivedInitiation out;
    Hash& ck = out.chainingKey;
    Hash& h = out.hash;
    initialize(ck, h, self.publicKey);
    mixKey(ck, message.ephemeral);
    mixHash(h, message.ephemeral);

    Key key{};
    bool ok = mixDh(ck, self.privateKey, message.ephemeral, &key) &&
              open(out.remoteStatic, key, 0, message.encryptedStatic, h);
    if (ok) {
        mixHash(h, message.encryptedStatic);
        ok = mixDh(ck, self.privateKey, out.remoteStatic, &key) &&
             open(out.timestamp, key, 0, message.encryptedTimestamp, h);
    }
    wipe(key);
    if (!ok) {
        return std::nullopt;
    }
    mixHash(h, message.encryptedTimestamp);
    out.remoteEphemeral = message.ephemeral;
    out.sender = message.sender;
    return out;
}

void acceptInitiation(Handshake& handshake, ReceivedInitiation&& received) {
    handshake.clear();
    handshake.state = Handshake::State::InitiationReceived;
    handshake.hash = received.hash;
    handshake.chainingKey = received.chainingKey;
    handshake.remoteEphemeral = received.remoteEphemeral;
    handshake.remoteIndex = received.sender;
    wipe(received.hash);
    wipe(received.chainingKey);
}

std::optional<std::pair<Response, SessionKeys>> createResponse(Handshake& handshake, const Key& remoteStatic,
                                                              const Key& presharedKey, std::uint32_t localIndex) {
    if (handshake.state != Handshake::State::InitiationReceived) {
        return std::nullopt;
    }
    Hash& ck = handshake.chainingKey;
    Hash& h = handshake.hash;
    Response message;
    message.sender = localIndex;
    message.receiver = handshake.remoteIndex;
    handshake.localEphemeral = newPrivateKey();
    message.ephemeral = publicKeyOf(handshake.localEphemeral);
    mixKey(ck, message.ephemeral);
    mixHash(h, message.ephemeral);
    if (!mixDh(ck, handshake.localEphemeral, handshake.remoteEphemeral) ||
        !mixDh(ck, handshake.localEphemeral, remoteStatic)) {
        handshake.clear();
        return std::nullopt;
    }
    std::array<Hash, 3> out{};
    kdf(ck, presharedKey, out);
    ck = out[0];
    mixHash(h, out[1]);
    Key key = out[2];
    seal(message.encryptedNothing, key, 0, {}, h);
    mixHash(h, message.encryptedNothing);
    for (Hash& part : out) {
        wipe(part);
    }
    wipe(key);

    SessionKeys keys = split(ck, false);
    handshake.clear();
    return std::pair{message, std::move(keys)};
}

std::optional<SessionKeys> consumeResponse(const Identity& self, Handshake& handshake, const Key& presharedKey,
                                           const Response& message) {
    if (handshake.state != Handshake::State::InitiationSent || message.receiver != handshake.localIndex) {
        return std::nullopt;
    }
    // Work on copies so that a forged response leaves the handshake able to accept the real one.
    Hash ck = handshake.chainingKey;
    Hash h = handshake.hash;
    mixKey(ck, message.ephemeral);
    mixHash(h, message.ephemeral);
    std::array<Hash, 3> out{};
    Key key{};
    bool ok = mixDh(ck, handshake.localEphemeral, message.ephemeral) &&
              mixDh(ck, self.privateKey, message.ephemeral);
    if (ok) {
        kdf(ck, presharedKey, out);
        ck = out[0];
        mixHash(h, out[1]);
        key = out[2];
        std::array<std::uint8_t, 0> nothing{};
        ok = open(nothing, key, 0, message.encryptedNothing, h);
    }
    for (Hash& part : out) {
        wipe(part);
    }
    wipe(key);
    std::optional<SessionKeys> keys;
    if (ok) {
        keys.emplace(split(ck, true));
        handshake.clear();
    }
    wipe(ck);
    wipe(h);
    return keys;
}

}  // namespace quintarel::wireguard
