#pragma once

#include "daemon/wireguard/address.h"

#include <array>
#include <map>
#include <vector>

namespace quintarel::wireguard {

struct Peer;

// Which peer owns which prefixes: the route for sending and the check of source addresses on
// receipt. A prefix has at most one owner; giving it to another peer takes it from the first.
class AllowedIps {
public:
    void insert(const Prefix& prefix, Peer* peer);
    void removePeer(const Peer* peer);
    void clear();

    // The owner of the longest prefix that contains `address`; null when none does.
    Peer* lookup(const IpAddress& address) const;

    std::vector<Prefix> prefixesOf(const Peer* peer) const;

private:
    // Lookups try each prefix length in use, longest first.
    std::map<Prefix, Peer*> owners_;
    std::array<std::size_t, 129> lengthsV4_{};
    std::array<std::size_t, 129> lengthsV6_{};
};

}  // namespace quintarel::wireguard
