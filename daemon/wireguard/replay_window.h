#pragma once

#include <array>
#include <cstdint>

namespace quintarel::wireguard {

// Transport counters at or beyond this are never sent nor accepted.
inline constexpr std::uint64_t kRejectAfterMessages = ~std::uint64_t{0} - (std::uint64_t{1} << 13);

// Which counters of one receiving key have been seen: a ring of 2048 bits in 64-bit blocks, of which
// one block is always being recycled, so counters up to 1984 below the highest are still judged.
class ReplayWindow {
public:
    static constexpr std::uint64_t kBlocks = 32;
    static constexpr std::uint64_t kSize = (kBlocks - 1) * 64;

    // Records `counter` and tells whether it is new; call only after the message authenticated.
    bool accept(std::uint64_t counter);

private:
    std::array<std::uint64_t, kBlocks> blocks_{};
    std::uint64_t highest_ = 0;
};

}  // namespace quintarel::wireguard
