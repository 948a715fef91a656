// The daemon's peers follow the room. After each room state the polling task has read (a watch's
// answer as well as a plain read), every key the daemon was given that the room no longer lists is
// removed, then every member the daemon lacks is handed to it, and so is every member whose direct
// candidates differ from those it was handed with (a second "/add_peer" replaces them); a member who
// comes back with the same key is handed again. An expelled member is removed at once by
// ExpulsarCliente, without waiting for the next state. A refused add or removal leaves `given` as it was, so the next refresh tries again.
// An expelled key is kept off the daemon even when a state whose read began before the service
// accepted the expulsion still lists it: such a state hands no peer; the next one hands the others. An
// expulsion that lands while a state's peers are being handed is checked before each one, and once
// more after it, so the expelled key is not handed, or is taken off again.
// Locking: `given` is read and changed under `mu`; the daemon is called with `mu` released, and every
// change checks the session's cancel token first, so an ended session leaves the next one alone.
#include "gui/app/app.h"

#include "common/logger.h"

#include <string_view>

namespace quintarel::gui {

void App::syncDaemonPeers(const std::stop_token& cancel, const std::vector<RoomPeer>& members,
                          const std::string& ownKey, std::uint64_t expulsionsBefore) {
    std::vector<std::string> gone;
    std::vector<const RoomPeer*> missing;
    {
        std::lock_guard lock(mu());
        if (cancel.stop_requested()) {
            return;
        }
        const bool mayPredateAnExpulsion = daemonPeers_.expulsions != expulsionsBefore;
        std::unordered_set<std::string_view> listed;
        for (const RoomPeer& member : members) {
            const bool first = listed.insert(member.pubkey).second;
            const auto given = daemonPeers_.given.find(member.pubkey);
            const bool current = given != daemonPeers_.given.end() && given->second == member.candidates;
            if (first && !mayPredateAnExpulsion && member.pubkey != ownKey && !current) {
                missing.push_back(&member);
            }
        }
        for (const auto& [key, candidates] : daemonPeers_.given) {
            if (!listed.contains(key)) {
                gone.push_back(key);
            }
        }
    }

    auto record = [&](const std::string& key, bool handed, const std::vector<std::string>& candidates = {}) {
        std::lock_guard lock(mu());
        if (cancel.stop_requested()) {
            return;
        }
        if (handed) {
            daemonPeers_.given[key] = candidates;
        } else {
            daemonPeers_.given.erase(key);
        }
    };
    // Removals first: an engine that bounds its peers has room for the newcomers afterwards.
    for (const std::string& key : gone) {
        if (cancel.stop_requested()) {
            return;
        }
        if (daemon_->removePeer(key)) {
            record(key, false);
        }
    }
    // Whether `key` was expelled after this state's read began; under `mu`.
    auto expelledSince = [&](const std::string& key) {
        const auto expelled = daemonPeers_.expelledAt.find(key);
        return expelled != daemonPeers_.expelledAt.end() && expelled->second > expulsionsBefore;
    };
    for (const RoomPeer* member : missing) {
        {
            std::lock_guard lock(mu());
            if (cancel.stop_requested()) {
                return;
            }
            if (expelledSince(member->pubkey)) {
                continue;
            }
        }
        logf("{}", member->notice);
        if (!daemon_->agregarPeerDaemon(member->pubkey, member->endpoint, member->virtualIP, member->candidates)) {
            continue;
        }
        bool expelledMeanwhile = false;
        {
            std::lock_guard lock(mu());
            expelledMeanwhile = expelledSince(member->pubkey);
        }
        if (!expelledMeanwhile) {
            record(member->pubkey, true, member->candidates);
        } else if (!daemon_->removePeer(member->pubkey)) {
            // Left among the given keys, so the next refresh takes it off.
            record(member->pubkey, true, member->candidates);
        }
    }
}

void App::removeExpelledPeer(const std::string& pubkey, const std::stop_token& session) {
    if (daemon_->removePeer(pubkey)) {
        std::lock_guard lock(mu());
        if (!session.stop_requested()) {
            daemonPeers_.given.erase(pubkey);
        }
    }
}

}  // namespace quintarel::gui
