#include "gui/protocol/direct_candidates.h"

#include "common/net/local_address.h"

#include <algorithm>

namespace quintarel::gui {

std::vector<std::string> directCandidates(const jugadorServidor& peer) {
    std::vector<std::string> candidates;
    if (!peer.Direct) {
        return candidates;
    }
    const auto take = [&](const std::optional<Endpoint>& endpoint) {
        if (!endpoint) {
            return;
        }
        std::string text = formatEndpoint(*endpoint);
        if (std::ranges::find(candidates, text) == candidates.end()) {
            candidates.push_back(std::move(text));
        }
    };
    if (const std::optional<Endpoint> observed = parseEndpoint(peer.Endpoint);
        observed && isDirectCandidate(*observed)) {
        take(observed);
    }
    const std::size_t stated = std::min(peer.LocalAddresses.size(), kMaxLocalAddresses);
    for (std::size_t i = 0; i < stated; ++i) {
        take(localAddress(peer.LocalAddresses[i]));
    }
    return candidates;
}

}  // namespace quintarel::gui
