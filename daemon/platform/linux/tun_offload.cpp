#include "daemon/platform/linux/tun_offload.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace quintarel::daemon::linux_backend {
namespace {

constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;
constexpr std::uint8_t kFin = 0x01;
constexpr std::uint8_t kPsh = 0x08;
constexpr std::uint8_t kAck = 0x10;
constexpr std::uint8_t kCwr = 0x80;
constexpr std::size_t kIpv6Header = 40;
constexpr std::size_t kUdpHeader = 8;
constexpr std::size_t kTcpChecksum = 16;
constexpr std::size_t kUdpChecksum = 6;
constexpr std::size_t kMaxIpPacket = 65535;

std::uint16_t load16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

std::uint32_t load32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

void store16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

void store32(std::uint8_t* p, std::uint32_t v) {
    store16(p, static_cast<std::uint16_t>(v >> 16));
    store16(p + 2, static_cast<std::uint16_t>(v));
}

// The length of a TCP header, options included.
std::size_t dataOffset(const std::uint8_t* tcp) {
    return std::size_t{static_cast<std::uint8_t>(tcp[12] >> 4)} * 4;
}

std::uint64_t sumWords(std::span<const std::uint8_t> bytes, std::uint64_t sum) {
    std::size_t i = 0;
    for (; i + 4 <= bytes.size(); i += 4) {
        sum += load32(bytes.data() + i);
    }
    for (; i + 2 <= bytes.size(); i += 2) {
        sum += load16(bytes.data() + i);
    }
    if (i < bytes.size()) {
        sum += std::uint64_t{bytes[i]} << 8;
    }
    return sum;
}

std::uint16_t fold(std::uint64_t sum) {
    while (sum >> 16 != 0) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(sum);
}

// The pseudo-header of an IP packet whose transport part is `length` bytes long.
std::uint64_t pseudoHeader(const std::uint8_t* ip, bool v6, std::uint8_t protocol, std::size_t length) {
    std::span<const std::uint8_t> addresses = v6 ? std::span(ip + 8, 32) : std::span(ip + 12, 8);
    return sumWords(addresses, std::uint64_t{protocol} + length);
}

void writeIpv4Checksum(std::uint8_t* ip, std::size_t headerLength) {
    store16(ip + 10, 0);
    store16(ip + 10, static_cast<std::uint16_t>(~foldedSum({ip, headerLength})));
}

// Fills in the complete TCP or UDP checksum of `packet`, whose transport header starts at `l4`.
void writeTransportChecksum(std::span<std::uint8_t> packet, bool v6, std::size_t l4, std::uint8_t protocol) {
    std::size_t field = l4 + (protocol == kTcp ? kTcpChecksum : kUdpChecksum);
    store16(packet.data() + field, 0);
    std::uint64_t sum = pseudoHeader(packet.data(), v6, protocol, packet.size() - l4);
    auto checksum = static_cast<std::uint16_t>(~foldedSum(packet.subspan(l4), sum));
    // Zero in UDP means "no checksum".
    if (protocol == kUdp && checksum == 0) {
        checksum = 0xffff;
    }
    store16(packet.data() + field, checksum);
}

bool completeChecksum(const VirtioHeader& header, std::span<std::uint8_t> packet) {
    std::size_t field = std::size_t{header.checksumStart} + header.checksumOffset;
    if (field + 2 > packet.size()) {
        return false;
    }
    // The field holds the pseudo-header's sum already.
    auto checksum = static_cast<std::uint16_t>(~foldedSum(packet.subspan(header.checksumStart)));
    if (header.checksumOffset == kUdpChecksum && checksum == 0) {
        checksum = 0xffff;
    }
    store16(packet.data() + field, checksum);
    return true;
}

// The TCP segment of a packet read from the engine, as far as merging needs it.
struct TcpSegment {
    bool v6 = false;
    std::size_t l4 = 0;
    std::size_t headers = 0;
    std::size_t payload = 0;
    std::uint32_t sequence = 0;
    std::uint8_t flags = 0;
    // Only ACK and maybe PSH, and some payload: may join a run.
    bool mergeable = false;
};

std::optional<TcpSegment> parseTcp(const std::vector<std::uint8_t>& packet) {
    const std::uint8_t* p = packet.data();
    TcpSegment s;
    if (packet.size() >= 20 && p[0] >> 4 == 4) {
        s.l4 = std::size_t{p[0] & 0x0fu} * 4;
        // Fragments and packets whose length disagrees are left alone.
        if (s.l4 < 20 || p[9] != kTcp || load16(p + 2) != packet.size() || (load16(p + 6) & 0x3fff) != 0) {
            return std::nullopt;
        }
    } else if (packet.size() >= kIpv6Header && p[0] >> 4 == 6) {
        // Extension headers are left alone.
        if (p[6] != kTcp || load16(p + 4) + kIpv6Header != packet.size()) {
            return std::nullopt;
        }
        s.v6 = true;
        s.l4 = kIpv6Header;
    } else {
        return std::nullopt;
    }
    if (s.l4 + 20 > packet.size()) {
        return std::nullopt;
    }
    s.headers = s.l4 + dataOffset(p + s.l4);
    if (s.headers < s.l4 + 20 || s.headers > packet.size()) {
        return std::nullopt;
    }
    s.payload = packet.size() - s.headers;
    s.sequence = load32(p + s.l4 + 4);
    s.flags = p[s.l4 + 13];
    s.mergeable = s.payload > 0 && (s.flags & kAck) != 0 && (s.flags & ~(kAck | kPsh)) == 0;
    return s;
}

bool sameRange(const std::uint8_t* a, const std::uint8_t* b, std::size_t from, std::size_t to) {
    return std::memcmp(a + from, b + from, to - from) == 0;
}

// The same addresses and ports.
bool sameFlow(const std::uint8_t* a, const TcpSegment& sa, const std::uint8_t* b, const TcpSegment& sb) {
    if (sa.v6 != sb.v6 || sa.l4 != sb.l4) {
        return false;
    }
    bool addresses = sa.v6 ? sameRange(a, b, 8, 40) : sameRange(a, b, 12, 20);
    return addresses && sameRange(a, b, sa.l4, sa.l4 + 4);
}

// Every header field that the merged packet carries once, the same in both: the IP header but for
// length, ID and checksum; the TCP header but for sequence, flags and checksum.
bool sameHeaders(const std::uint8_t* a, const TcpSegment& sa, const std::uint8_t* b, const TcpSegment& sb) {
    if (sa.headers != sb.headers) {
        return false;
    }
    bool ip = sa.v6 ? sameRange(a, b, 0, 4) && sameRange(a, b, 6, 8)
                    : sameRange(a, b, 0, 2) && sameRange(a, b, 6, 10) && sameRange(a, b, 20, sa.l4);
    std::size_t t = sa.l4;
    return ip && sameRange(a, b, t + 8, t + 13) && sameRange(a, b, t + 14, t + 16) &&
           sameRange(a, b, t + 18, sa.headers);
}

struct Run {
    std::size_t write = 0;
    const std::vector<std::uint8_t>* first = nullptr;
    TcpSegment head;
    std::uint32_t nextSequence = 0;
    std::size_t length = 0;
    std::uint8_t lastFlags = 0;
    std::size_t segments = 1;
};

void finishRun(const Run& run, TunWrite& write) {
    if (run.segments < 2) {
        return;
    }
    std::uint8_t* h = write.headers.data();
    const TcpSegment& s = run.head;
    if (s.v6) {
        store16(h + 4, static_cast<std::uint16_t>(run.length - kIpv6Header));
    } else {
        store16(h + 2, static_cast<std::uint16_t>(run.length));
        writeIpv4Checksum(h, s.l4);
    }
    h[s.l4 + 13] = static_cast<std::uint8_t>((h[s.l4 + 13] & ~kPsh) | (run.lastFlags & kPsh));
    // As the kernel's own large packets have it: the pseudo-header's sum, the rest left to segmentation.
    store16(h + s.l4 + kTcpChecksum, fold(pseudoHeader(h, s.v6, kTcp, run.length - s.l4)));
    write.virtio.flags = VirtioHeader::kNeedsChecksum;
    write.virtio.gsoType = s.v6 ? VirtioHeader::kGsoTcpV6 : VirtioHeader::kGsoTcpV4;
    write.virtio.headerLength = static_cast<std::uint16_t>(s.headers);
    write.virtio.gsoSize = static_cast<std::uint16_t>(s.payload);
    write.virtio.checksumStart = static_cast<std::uint16_t>(s.l4);
    write.virtio.checksumOffset = kTcpChecksum;
}

}  // namespace

std::uint16_t foldedSum(std::span<const std::uint8_t> bytes, std::uint64_t initial) {
    return fold(sumWords(bytes, initial));
}

VirtioHeader VirtioHeader::parse(std::span<const std::uint8_t, kSize> bytes) {
    VirtioHeader h;
    h.flags = bytes[0];
    h.gsoType = bytes[1];
    std::memcpy(&h.headerLength, bytes.data() + 2, 2);
    std::memcpy(&h.gsoSize, bytes.data() + 4, 2);
    std::memcpy(&h.checksumStart, bytes.data() + 6, 2);
    std::memcpy(&h.checksumOffset, bytes.data() + 8, 2);
    return h;
}

void VirtioHeader::write(std::span<std::uint8_t, kSize> bytes) const {
    bytes[0] = flags;
    bytes[1] = gsoType;
    std::memcpy(bytes.data() + 2, &headerLength, 2);
    std::memcpy(bytes.data() + 4, &gsoSize, 2);
    std::memcpy(bytes.data() + 6, &checksumStart, 2);
    std::memcpy(bytes.data() + 8, &checksumOffset, 2);
}

bool splitPacket(const VirtioHeader& header, std::span<std::uint8_t> packet,
                 std::vector<std::vector<std::uint8_t>>& out) {
    auto gso = static_cast<std::uint8_t>(header.gsoType & ~VirtioHeader::kGsoEcn);
    if (gso == VirtioHeader::kGsoNone) {
        if ((header.flags & VirtioHeader::kNeedsChecksum) != 0 && !completeChecksum(header, packet)) {
            return false;
        }
        out.emplace_back(packet.begin(), packet.end());
        return true;
    }
    const std::uint8_t* p = packet.data();
    if (packet.size() < 20 || header.gsoSize == 0) {
        return false;
    }
    bool v6 = p[0] >> 4 == 6;
    std::size_t l4 = header.checksumStart;
    std::uint8_t protocol = 0;
    if (v6) {
        protocol = packet.size() >= kIpv6Header ? p[6] : 0;
        if (l4 != kIpv6Header) {
            return false;
        }
    } else {
        protocol = p[9];
        if (p[0] >> 4 != 4 || l4 != std::size_t{p[0] & 0x0fu} * 4 || l4 < 20) {
            return false;
        }
    }
    bool tcp = gso == VirtioHeader::kGsoTcpV4 || gso == VirtioHeader::kGsoTcpV6;
    if ((tcp && (protocol != kTcp || v6 != (gso == VirtioHeader::kGsoTcpV6))) ||
        (gso == VirtioHeader::kGsoUdpL4 && protocol != kUdp) || (!tcp && gso != VirtioHeader::kGsoUdpL4) ||
        l4 + 20 > packet.size()) {
        return false;
    }
    std::size_t headers = l4 + (tcp ? dataOffset(p + l4) : kUdpHeader);
    if (headers > packet.size() || (tcp && headers < l4 + 20)) {
        return false;
    }
    std::size_t payload = packet.size() - headers;
    std::size_t count = std::max<std::size_t>(1, (payload + header.gsoSize - 1) / header.gsoSize);
    std::uint32_t sequence = tcp ? load32(p + l4 + 4) : 0;
    std::uint16_t id = v6 ? 0 : load16(p + 4);
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t offset = i * header.gsoSize;
        std::size_t chunk = std::min<std::size_t>(header.gsoSize, payload - offset);
        std::vector<std::uint8_t>& segment = out.emplace_back(headers + chunk);
        std::uint8_t* s = segment.data();
        std::memcpy(s, p, headers);
        std::memcpy(s + headers, p + headers + offset, chunk);
        if (v6) {
            store16(s + 4, static_cast<std::uint16_t>(segment.size() - kIpv6Header));
        } else {
            store16(s + 2, static_cast<std::uint16_t>(segment.size()));
            store16(s + 4, static_cast<std::uint16_t>(id + i));
            writeIpv4Checksum(s, l4);
        }
        if (tcp) {
            store32(s + l4 + 4, sequence + static_cast<std::uint32_t>(offset));
            if (i + 1 < count) {
                s[l4 + 13] &= static_cast<std::uint8_t>(~(kFin | kPsh));
            }
            if (i > 0) {
                s[l4 + 13] &= static_cast<std::uint8_t>(~kCwr);
            }
        } else {
            store16(s + l4 + 4, static_cast<std::uint16_t>(kUdpHeader + chunk));
        }
        writeTransportChecksum(segment, v6, l4, protocol);
    }
    return true;
}

std::vector<TunWrite> coalescePackets(const std::vector<std::vector<std::uint8_t>>& packets, bool mergeTcp) {
    std::vector<TunWrite> writes;
    writes.reserve(packets.size());
    std::vector<Run> open;
    for (const std::vector<std::uint8_t>& packet : packets) {
        std::optional<TcpSegment> segment = mergeTcp ? parseTcp(packet) : std::nullopt;
        if (!segment) {
            writes.push_back({{}, {}, {std::span<const std::uint8_t>(packet)}});
            continue;
        }
        auto flow = std::find_if(open.begin(), open.end(), [&](const Run& run) {
            return sameFlow(run.first->data(), run.head, packet.data(), *segment);
        });
        if (flow != open.end()) {
            Run& run = *flow;
            if (segment->mergeable && segment->sequence == run.nextSequence && segment->payload <= run.head.payload &&
                run.length + segment->payload <= kMaxIpPacket &&
                sameHeaders(run.first->data(), run.head, packet.data(), *segment)) {
                TunWrite& write = writes[run.write];
                if (run.segments == 1) {
                    write.headers.assign(run.first->begin(), run.first->begin() + run.head.headers);
                    write.pieces[0] = write.pieces[0].subspan(run.head.headers);
                }
                write.pieces.push_back(std::span(packet).subspan(segment->headers));
                run.nextSequence += static_cast<std::uint32_t>(segment->payload);
                run.length += segment->payload;
                run.lastFlags = segment->flags;
                ++run.segments;
                if (segment->payload < run.head.payload || (segment->flags & kPsh) != 0) {
                    finishRun(run, write);
                    open.erase(flow);
                }
                continue;
            }
            // Whatever of the flow cannot join comes after the run.
            finishRun(run, writes[run.write]);
            open.erase(flow);
        }
        writes.push_back({{}, {}, {std::span<const std::uint8_t>(packet)}});
        if (segment->mergeable && (segment->flags & kPsh) == 0) {
            open.push_back({writes.size() - 1, &packet, *segment,
                            segment->sequence + static_cast<std::uint32_t>(segment->payload), packet.size(),
                            segment->flags, 1});
        }
    }
    for (const Run& run : open) {
        finishRun(run, writes[run.write]);
    }
    return writes;
}

}  // namespace quintarel::daemon::linux_backend
