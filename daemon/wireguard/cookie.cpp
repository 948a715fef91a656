#include "daemon/wireguard/cookie.h"

#include <algorithm>
#include <string_view>

namespace quintarel::wireguard {
namespace {

constexpr std::string_view kLabelCookie = "cookie--";

ByteView before(ByteView message, std::size_t offset) {
    return message.first(offset);
}

}  // namespace

CookieChecker::CookieChecker() = default;

CookieChecker::~CookieChecker() {
    wipe(secret_);
}

void CookieChecker::setPublicKey(const Key& publicKey) {
    mac1Key_ = mac1KeyFor(publicKey);
    cookieKey_ = hash({textBytes(kLabelCookie), publicKey});
}

bool CookieChecker::mac1Valid(ByteView message) const {
    return mac1Matches(mac1Key_, message);
}

bool CookieChecker::mac2Valid(ByteView message, ByteView source, Instant now) const {
    if (!secretSetAt_ || now - *secretSetAt_ >= kCookieRefreshTime) {
        return false;
    }
    Mac cookie = cookieFor(source);
    std::size_t at = mac2Offset(message.size());
    Mac expected = mac(cookie, before(message, at));
    return equalConstantTime(expected, message.subspan(at, 16));
}

CookieReply CookieChecker::makeReply(ByteView message, std::uint32_t receiver, ByteView source, Instant now) {
    if (!secretSetAt_ || now - *secretSetAt_ >= kCookieRefreshTime) {
        randomFill(secret_);
        secretSetAt_ = now;
    }
    CookieReply reply;
    reply.receiver = receiver;
    randomFill(reply.nonce);
    Mac cookie = cookieFor(source);
    xseal(reply.encryptedCookie, cookieKey_, reply.nonce, cookie,
          message.subspan(mac1Offset(message.size()), 16));
    return reply;
}

Mac CookieChecker::cookieFor(ByteView source) const {
    return mac(secret_, source);
}

CookieJar::~CookieJar() {
    wipe(cookie_);
}

void CookieJar::setPeerKey(const Key& peerPublicKey) {
    mac1Key_ = mac1KeyFor(peerPublicKey);
    cookieKey_ = hash({textBytes(kLabelCookie), peerPublicKey});
}

void CookieJar::addMacs(std::span<std::uint8_t> message, Instant now) {
    std::size_t at1 = mac1Offset(message.size());
    lastMac1_ = mac1Of(mac1Key_, message);
    haveLastMac1_ = true;
    std::copy(lastMac1_.begin(), lastMac1_.end(), message.begin() + static_cast<std::ptrdiff_t>(at1));

    std::size_t at2 = mac2Offset(message.size());
    Mac mac2{};
    if (cookieSetAt_ && now - *cookieSetAt_ < kCookieRefreshTime) {
        mac2 = mac(cookie_, before(message, at2));
    }
    std::copy(mac2.begin(), mac2.end(), message.begin() + static_cast<std::ptrdiff_t>(at2));
}

bool CookieJar::consumeReply(const CookieReply& reply, Instant now) {
    if (!haveLastMac1_) {
        return false;
    }
    Mac cookie{};
    if (!xopen(cookie, cookieKey_, reply.nonce, reply.encryptedCookie, lastMac1_)) {
        return false;
    }
    cookie_ = cookie;
    cookieSetAt_ = now;
    wipe(cookie);
    return true;
}

}  // namespace quintarel::wireguard
