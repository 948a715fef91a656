#include "daemon/wireguard/replay_window.h"

#include <algorithm>

namespace quintarel::wireguard {

bool ReplayWindow::accept(std::uint64_t counter) {
    if (counter >= kRejectAfterMessages) {
        return false;
    }
    std::uint64_t block = counter / 64;
    if (counter > highest_) {
        // Moving forward clears the blocks passed over, at most the whole ring.
        std::uint64_t current = highest_ / 64;
        std::uint64_t advance = std::min(block - current, kBlocks);
        for (std::uint64_t i = 1; i <= advance; ++i) {
            blocks_[(current + i) % kBlocks] = 0;
        }
        highest_ = counter;
    } else if (highest_ - counter > kSize) {
        return false;
    }
    std::uint64_t bit = std::uint64_t{1} << (counter % 64);
    std::uint64_t& word = blocks_[block % kBlocks];
    bool seen = (word & bit) != 0;
    word |= bit;
    return !seen;
}

}  // namespace quintarel::wireguard
