#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// What a TUN adapter with the virtio-net header exchanges, decided without the system: the header
// before every packet, the cutting of the kernel's large TCP and UDP packets into the segments the
// wire carries, and the merging of consecutive TCP segments into one large packet for the kernel.
//
// Reading: a packet may carry GSO (gso_size set): it is cut into segments of gso_size bytes of payload,
// the last one shorter, each with its own IP length, IPv4 ID, TCP sequence or UDP length, and complete
// checksums, since the peer may be any WireGuard. A packet that only asks for its checksum
// (NEEDS_CSUM) gets it completed.
// Writing: within one batch, TCP segments of one flow that follow each other (the next sequence, the
// same headers but for lengths and checksums, only ACK and PSH set, equal sizes but a shorter last one,
// PSH or a short segment ending the run) become one packet with a GSO header; every other packet is
// written as it is, behind a zero header.
namespace quintarel::daemon::linux_backend {

// Linux's uapi headers before 6.2 lack these.
inline constexpr unsigned kTunOffloadUso4 = 0x20;
inline constexpr unsigned kTunOffloadUso6 = 0x40;

struct VirtioHeader {
    static constexpr std::size_t kSize = 10;
    static constexpr std::uint8_t kNeedsChecksum = 1;
    static constexpr std::uint8_t kGsoNone = 0;
    static constexpr std::uint8_t kGsoTcpV4 = 1;
    static constexpr std::uint8_t kGsoTcpV6 = 4;
    static constexpr std::uint8_t kGsoUdpL4 = 5;
    static constexpr std::uint8_t kGsoEcn = 0x80;

    std::uint8_t flags = 0;
    std::uint8_t gsoType = kGsoNone;
    std::uint16_t headerLength = 0;
    std::uint16_t gsoSize = 0;
    std::uint16_t checksumStart = 0;
    std::uint16_t checksumOffset = 0;

    // In the byte order of the machine, as the adapter has it.
    static VirtioHeader parse(std::span<const std::uint8_t, kSize> bytes);
    void write(std::span<std::uint8_t, kSize> bytes) const;
};

// Appends the IP packets of what one read gave (`packet` follows `header`); false, with nothing
// appended, for a packet that does not match its header, which is dropped.
bool splitPacket(const VirtioHeader& header, std::span<std::uint8_t> packet,
                 std::vector<std::vector<std::uint8_t>>& out);

// One write to the adapter: the virtio header, then `headers` (the rewritten IP and TCP headers of a
// merged packet; empty otherwise), then the pieces as they are.
struct TunWrite {
    VirtioHeader virtio;
    std::vector<std::uint8_t> headers;
    std::vector<std::span<const std::uint8_t>> pieces;
};

// The writes for `packets`, TCP runs merged when `mergeTcp`. A packet's order within its flow is kept.
std::vector<TunWrite> coalescePackets(const std::vector<std::vector<std::uint8_t>>& packets, bool mergeTcp);

// The Internet checksum of `bytes` added to `initial` (a sum of 16-bit words), folded, not inverted.
std::uint16_t foldedSum(std::span<const std::uint8_t> bytes, std::uint64_t initial = 0);

}  // namespace quintarel::daemon::linux_backend
