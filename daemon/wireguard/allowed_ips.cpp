#include "daemon/wireguard/allowed_ips.h"

namespace quintarel::wireguard {

void AllowedIps::insert(const Prefix& prefix, Peer* peer) {
    auto [entry, added] = owners_.try_emplace(prefix, peer);
    if (added) {
        (prefix.address.v6 ? lengthsV6_ : lengthsV4_)[prefix.length]++;
    } else {
        entry->second = peer;
    }
}

void AllowedIps::removePeer(const Peer* peer) {
    for (auto it = owners_.begin(); it != owners_.end();) {
        if (it->second == peer) {
            (it->first.address.v6 ? lengthsV6_ : lengthsV4_)[it->first.length]--;
            it = owners_.erase(it);
        } else {
            ++it;
        }
    }
}

void AllowedIps::clear() {
    owners_.clear();
    lengthsV4_.fill(0);
    lengthsV6_.fill(0);
}

Peer* AllowedIps::lookup(const IpAddress& address) const {
    const auto& lengths = address.v6 ? lengthsV6_ : lengthsV4_;
    for (std::size_t length = address.size() * 8 + 1; length-- > 0;) {
        if (lengths[length] == 0) {
            continue;
        }
        auto found = owners_.find(makePrefix(address, static_cast<std::uint8_t>(length)));
        if (found != owners_.end()) {
            return found->second;
        }
    }
    return nullptr;
}

std::vector<Prefix> AllowedIps::prefixesOf(const Peer* peer) const {
    std::vector<Prefix> out;
    for (const auto& [prefix, owner] : owners_) {
        if (owner == peer) {
            out.push_back(prefix);
        }
    }
    return out;
}

}  // namespace quintarel::wireguard
