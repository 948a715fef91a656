#pragma once

#include "common/instant.h"
#include "common/wireguard/mac1.h"
#include "common/wireguard/messages.h"
#include "daemon/wireguard/crypto.h"

#include <chrono>
#include <optional>

// mac1, mac2 and cookie replies: the protection of handshakes against floods of forged messages.
namespace quintarel::wireguard {

// A cookie is valid for two minutes, and so is the secret that answering side derives it from.
inline constexpr std::chrono::seconds kCookieRefreshTime{120};

// The answering side: checks the macs of handshake messages sent to us and makes cookie replies.
class CookieChecker {
public:
    CookieChecker();
    CookieChecker(const CookieChecker&) = delete;
    CookieChecker& operator=(const CookieChecker&) = delete;
    ~CookieChecker();

    // Our public key, which both mac1 and the cookie encryption are keyed with.
    void setPublicKey(const Key& publicKey);

    // `message` is a whole initiation or response.
    bool mac1Valid(ByteView message) const;
    // False as well when no cookie secret is current, since no valid cookie can exist then.
    bool mac2Valid(ByteView message, ByteView source, Instant now) const;

    // The answer to `message` when under load: the cookie for `source`, encrypted under our public
    // key with the message's mac1 as associated data. `receiver` is the sender index of `message`.
    CookieReply makeReply(ByteView message, std::uint32_t receiver, ByteView source, Instant now);

private:
    Mac cookieFor(ByteView source) const;

    Mac1Key mac1Key_{};
    Hash cookieKey_{};
    Key secret_{};
    std::optional<Instant> secretSetAt_;
};

// The sending side, one per peer: adds the macs to the handshake messages we send to that peer and
// takes the cookie it gives us.
class CookieJar {
public:
    CookieJar() = default;
    CookieJar(const CookieJar&) = delete;
    CookieJar& operator=(const CookieJar&) = delete;
    ~CookieJar();

    void setPeerKey(const Key& peerPublicKey);

    // Fills mac1 and, while a cookie from the peer is fresh, mac2 of a whole initiation or response.
    void addMacs(std::span<std::uint8_t> message, Instant now);

    // Takes the cookie of a reply to the last message we sent; false if it does not decrypt.
    bool consumeReply(const CookieReply& reply, Instant now);

private:
    Mac1Key mac1Key_{};
    Hash cookieKey_{};
    Mac lastMac1_{};
    bool haveLastMac1_ = false;
    Mac cookie_{};
    std::optional<Instant> cookieSetAt_;
};

}  // namespace quintarel::wireguard
