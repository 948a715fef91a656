// The TUN adapter's offloads without the system: the kernel's large packets cut into the segments the
// wire carries, checksums completed, and the engine's TCP segments merged for the kernel, as tables.
#include "daemon/platform/linux/tun_offload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace quintarel::daemon::linux_backend {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kAck = 0x10;
constexpr std::uint8_t kPsh = 0x08;
constexpr std::uint8_t kFin = 0x01;

void put16(Bytes& b, std::size_t at, unsigned v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}

void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    put16(b, at, v >> 16);
    put16(b, at + 2, v & 0xffff);
}

unsigned get16(const Bytes& b, std::size_t at) {
    return unsigned{b[at]} << 8 | b[at + 1];
}

std::uint32_t get32(const Bytes& b, std::size_t at) {
    return std::uint32_t{get16(b, at)} << 16 | get16(b, at + 2);
}

struct Shape {
    bool v6 = false;
    bool tcp = true;
    std::size_t payload = 0;
    std::uint32_t sequence = 1000;
    std::uint8_t flags = kAck;
    std::uint16_t id = 7;
    // A timestamp option (12 bytes with padding) of this value, or none.
    std::uint32_t timestamp = 0;
    std::uint16_t sourcePort = 40000;
};

std::size_t ipLength(const Shape& s) {
    return s.v6 ? 40 : 20;
}

std::size_t l4Length(const Shape& s) {
    return s.tcp ? (s.timestamp != 0 ? 32 : 20) : 8;
}

// The pseudo-header's sum, written independently of the code under test.
std::uint64_t pseudo(const Bytes& p, bool v6, unsigned protocol, std::size_t length) {
    std::uint64_t sum = protocol + length;
    std::size_t from = v6 ? 8 : 12;
    std::size_t to = v6 ? 40 : 20;
    for (std::size_t i = from; i < to; i += 2) {
        sum += get16(p, i);
    }
    return sum;
}

unsigned foldSum(const Bytes& p, std::size_t from, std::uint64_t sum) {
    for (std::size_t i = from; i < p.size(); i += 2) {
        sum += (unsigned{p[i]} << 8) | (i + 1 < p.size() ? p[i + 1] : 0);
    }
    while (sum >> 16 != 0) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<unsigned>(sum);
}

// A packet of `s` with payload bytes counting from `first` and every checksum complete.
Bytes packet(const Shape& s, unsigned first = 0) {
    std::size_t l4 = ipLength(s);
    Bytes p(l4 + l4Length(s) + s.payload, 0);
    unsigned protocol = s.tcp ? 6 : 17;
    if (s.v6) {
        p[0] = 0x60;
        put16(p, 4, static_cast<unsigned>(p.size() - 40));
        p[6] = static_cast<std::uint8_t>(protocol);
        p[7] = 64;
        p[8] = 0xfd;
        p[23] = 1;
        p[24] = 0xfd;
        p[39] = 2;
    } else {
        p[0] = 0x45;
        put16(p, 2, static_cast<unsigned>(p.size()));
        put16(p, 4, s.id);
        put16(p, 6, 0x4000);
        p[8] = 64;
        p[9] = static_cast<std::uint8_t>(protocol);
        put32(p, 12, 0x0a630001);
        put32(p, 16, 0x0a630002);
        put16(p, 10, ~foldSum(Bytes(p.begin(), p.begin() + 20), 0, 0) & 0xffff);
    }
    put16(p, l4, s.sourcePort);
    put16(p, l4 + 2, 5201);
    if (s.tcp) {
        put32(p, l4 + 4, s.sequence);
        put32(p, l4 + 8, 555);
        p[l4 + 12] = static_cast<std::uint8_t>(l4Length(s) / 4 << 4);
        p[l4 + 13] = s.flags;
        put16(p, l4 + 14, 502);
        if (s.timestamp != 0) {
            p[l4 + 20] = 1;
            p[l4 + 21] = 1;
            p[l4 + 22] = 8;
            p[l4 + 23] = 10;
            put32(p, l4 + 24, s.timestamp);
        }
    } else {
        put16(p, l4 + 4, static_cast<unsigned>(p.size() - l4));
    }
    for (std::size_t i = 0; i < s.payload; ++i) {
        p[l4 + l4Length(s) + i] = static_cast<std::uint8_t>(first + i);
    }
    std::size_t field = l4 + (s.tcp ? 16 : 6);
    unsigned checksum = ~foldSum(p, l4, pseudo(p, s.v6, protocol, p.size() - l4)) & 0xffff;
    put16(p, field, checksum == 0 && !s.tcp ? 0xffff : checksum);
    return p;
}

// What the receiving stack checks: the IPv4 header's and the transport checksum.
bool checksumsValid(const Bytes& p) {
    bool v6 = p[0] >> 4 == 6;
    std::size_t l4 = v6 ? 40 : 20;
    if (!v6 && foldSum(Bytes(p.begin(), p.begin() + 20), 0, 0) != 0xffff) {
        return false;
    }
    return foldSum(p, l4, pseudo(p, v6, v6 ? p[6] : p[9], p.size() - l4)) == 0xffff;
}

// The large packet the kernel hands over for `s`: one header, the whole payload, the checksum field
// holding the pseudo-header's sum.
Bytes large(const Shape& s, VirtioHeader& header, std::uint16_t gsoSize) {
    Bytes p = packet(s);
    std::size_t l4 = ipLength(s);
    std::size_t field = l4 + (s.tcp ? 16 : 6);
    unsigned partial = foldSum(Bytes{}, 0, pseudo(p, s.v6, s.tcp ? 6 : 17, p.size() - l4));
    put16(p, field, partial);
    header = {};
    header.flags = VirtioHeader::kNeedsChecksum;
    header.gsoType = !s.tcp ? VirtioHeader::kGsoUdpL4 : s.v6 ? VirtioHeader::kGsoTcpV6 : VirtioHeader::kGsoTcpV4;
    header.gsoSize = gsoSize;
    header.headerLength = static_cast<std::uint16_t>(l4 + l4Length(s));
    header.checksumStart = static_cast<std::uint16_t>(l4);
    header.checksumOffset = s.tcp ? 16 : 6;
    return p;
}

TEST(TunOffload, LargePacketsAreCutIntoSegmentsWithCompleteChecksums) {
    struct Case {
        const char* name;
        Shape shape;
        std::uint16_t gsoSize;
        std::vector<std::size_t> payloads;
    };
    const std::vector<Case> cases = {
        {"TCP over IPv4, even", {.payload = 3000}, 1000, {1000, 1000, 1000}},
        {"TCP over IPv4, a short last one", {.payload = 2801}, 1000, {1000, 1000, 801}},
        {"TCP over IPv6, odd sizes", {.v6 = true, .payload = 4001}, 1333, {1333, 1333, 1333, 2}},
        {"TCP with options, PSH and FIN on the last",
         {.payload = 2500, .flags = kAck | kPsh | kFin, .timestamp = 99},
         1208,
         {1208, 1208, 84}},
        {"UDP over IPv4", {.tcp = false, .payload = 2500}, 1000, {1000, 1000, 500}},
        {"UDP over IPv6, one byte left", {.v6 = true, .tcp = false, .payload = 2001}, 1000, {1000, 1000, 1}},
        {"smaller than one segment", {.payload = 99}, 1000, {99}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VirtioHeader header;
        Bytes whole = large(c.shape, header, c.gsoSize);
        std::vector<Bytes> out;
        ASSERT_TRUE(splitPacket(header, whole, out));
        ASSERT_EQ(out.size(), c.payloads.size());
        std::size_t offset = 0;
        Bytes original = packet(c.shape);
        std::size_t headers = ipLength(c.shape) + l4Length(c.shape);
        for (std::size_t i = 0; i < out.size(); ++i) {
            SCOPED_TRACE(i);
            const Bytes& segment = out[i];
            ASSERT_EQ(segment.size(), headers + c.payloads[i]);
            EXPECT_TRUE(checksumsValid(segment));
            EXPECT_TRUE(std::equal(segment.begin() + static_cast<long>(headers), segment.end(),
                                   original.begin() + static_cast<long>(headers + offset)));
            std::size_t l4 = ipLength(c.shape);
            if (c.shape.v6) {
                EXPECT_EQ(get16(segment, 4), segment.size() - 40);
            } else {
                EXPECT_EQ(get16(segment, 2), segment.size());
                EXPECT_EQ(get16(segment, 4), c.shape.id + i);
            }
            if (c.shape.tcp) {
                EXPECT_EQ(get32(segment, l4 + 4), c.shape.sequence + offset);
                std::uint8_t last = i + 1 == out.size() ? c.shape.flags : kAck;
                EXPECT_EQ(segment[l4 + 13], last);
                if (c.shape.timestamp != 0) {
                    EXPECT_EQ(get32(segment, l4 + 24), c.shape.timestamp);
                }
            } else {
                EXPECT_EQ(get16(segment, l4 + 4), segment.size() - l4);
            }
            offset += c.payloads[i];
        }
    }
}

TEST(TunOffload, APacketAskingForItsChecksumGetsIt) {
    for (Shape shape : {Shape{.payload = 100}, Shape{.v6 = true, .payload = 77}, Shape{.tcp = false, .payload = 33},
                        Shape{.v6 = true, .tcp = false, .payload = 1}}) {
        VirtioHeader header;
        Bytes p = large(shape, header, 0);
        header.gsoType = VirtioHeader::kGsoNone;
        std::vector<Bytes> out;
        ASSERT_TRUE(splitPacket(header, p, out));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], packet(shape));
    }
    Bytes plain = packet({.payload = 10});
    std::vector<Bytes> out;
    ASSERT_TRUE(splitPacket({}, plain, out));
    EXPECT_EQ(out[0], plain) << "a packet without offload passes as it is";
}

TEST(TunOffload, PacketsThatDisagreeWithTheirHeaderAreDropped) {
    struct Case {
        const char* name;
        Shape shape;
        void (*spoil)(VirtioHeader&, Bytes&);
    };
    const std::vector<Case> cases = {
        {"TCPv4 segmentation of an IPv6 packet",
         {.v6 = true, .payload = 3000},
         [](VirtioHeader& h, Bytes&) { h.gsoType = VirtioHeader::kGsoTcpV4; }},
        {"UDP segmentation of a TCP packet",
         {.payload = 3000},
         [](VirtioHeader& h, Bytes&) { h.gsoType = VirtioHeader::kGsoUdpL4; }},
        {"transport header elsewhere", {.payload = 3000}, [](VirtioHeader& h, Bytes&) { h.checksumStart = 24; }},
        {"no segment size", {.payload = 3000}, [](VirtioHeader& h, Bytes&) { h.gsoSize = 0; }},
        {"a TCP header longer than the packet", {.payload = 0}, [](VirtioHeader&, Bytes& p) { p[32] = 0xf0; }},
        {"checksum field past the end",
         {.payload = 4},
         [](VirtioHeader& h, Bytes&) {
             h.gsoType = VirtioHeader::kGsoNone;
             h.checksumOffset = 60;
         }},
        {"an unknown segmentation", {.payload = 3000}, [](VirtioHeader& h, Bytes&) { h.gsoType = 3; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VirtioHeader header;
        Bytes p = large(c.shape, header, 1000);
        c.spoil(header, p);
        std::vector<Bytes> out;
        EXPECT_FALSE(splitPacket(header, p, out));
        EXPECT_TRUE(out.empty());
    }
}

TEST(TunOffload, VirtioHeaderRoundTrips) {
    VirtioHeader header{1, 4, 52, 1348, 40, 16};
    std::array<std::uint8_t, VirtioHeader::kSize> bytes{};
    header.write(bytes);
    VirtioHeader back = VirtioHeader::parse(bytes);
    EXPECT_EQ(std::memcmp(&back, &header, sizeof header), 0);
}

// The merged packet as the kernel would read it: header, then the bytes.
Bytes flatten(const TunWrite& write) {
    Bytes out(write.headers);
    for (auto piece : write.pieces) {
        out.insert(out.end(), piece.begin(), piece.end());
    }
    return out;
}

// Consecutive segments of a flow: payload sizes from `sizes`, flags of the last from `lastFlags`.
std::vector<Bytes> stream(Shape shape, const std::vector<std::size_t>& sizes, std::uint8_t lastFlags = kAck) {
    std::vector<Bytes> out;
    unsigned first = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        shape.payload = sizes[i];
        shape.flags = i + 1 == sizes.size() ? lastFlags : kAck;
        out.push_back(packet(shape, first));
        shape.sequence += static_cast<std::uint32_t>(sizes[i]);
        ++shape.id;
        first += static_cast<unsigned>(sizes[i]);
    }
    return out;
}

std::vector<Bytes> concat(std::vector<std::vector<Bytes>> parts) {
    std::vector<Bytes> out;
    for (auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

TEST(TunOffload, TcpSegmentsOfAFlowAreMergedAndCutBackTheSame) {
    struct Case {
        const char* name;
        std::vector<Bytes> packets;
        // Segments per write, in order.
        std::vector<std::size_t> writes;
        bool mergeTcp = true;
    };
    const Shape v4{.payload = 0, .timestamp = 5};
    const Shape v6{.v6 = true, .payload = 0};
    Shape other = v4;
    other.sourcePort = 40001;
    Shape later = v4;
    later.sequence += 5000;
    Shape next = v4;
    next.sequence += 2000;
    Shape newTimestamp = v4;
    newTimestamp.sequence += 3000;
    newTimestamp.timestamp = 6;
    Shape fragment = v4;
    fragment.payload = 100;
    Bytes fragmented = packet(fragment);
    put16(fragmented, 6, 0x2000);
    const std::vector<Case> cases = {
        {"equal sizes", stream(v4, {1000, 1000, 1000}), {3}},
        {"a short last one", stream(v4, {1000, 1000, 7}), {3}},
        {"a short one ends the run", stream(v4, {1000, 500, 1000}), {2, 1}},
        {"PSH ends the run", concat({stream(v4, {1000, 1000}, kAck | kPsh), stream(next, {1000, 1000})}), {2, 2}},
        {"IPv6", stream(v6, {1208, 1208, 1208, 1208}), {4}},
        {"a gap in the sequence", concat({stream(v4, {1000, 1000}), stream(later, {1000})}), {2, 1}},
        {"two flows interleaved",
         {stream(v4, {1000, 1000})[0], stream(other, {1000, 1000})[0], stream(v4, {1000, 1000})[1],
          stream(other, {1000, 1000})[1]},
         {2, 2}},
        {"FIN stays apart, after the run", stream(v4, {1000, 1000, 1000}, kAck | kFin), {2, 1}},
        {"other options stay apart", concat({stream(v4, {1000, 1000, 1000}), stream(newTimestamp, {1000})}), {3, 1}},
        {"UDP and a lone ACK stay apart", {packet({.tcp = false, .payload = 100}), packet({.payload = 0})}, {1, 1}},
        {"an IPv4 fragment stays apart", {fragmented, fragmented}, {1, 1}},
        {"merging off", stream(v4, {1000, 1000}), {1, 1}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TunWrite> writes = coalescePackets(c.packets, c.mergeTcp);
        ASSERT_EQ(writes.size(), c.writes.size());
        std::vector<Bytes> cut;
        for (std::size_t i = 0; i < writes.size(); ++i) {
            const TunWrite& write = writes[i];
            Bytes bytes = flatten(write);
            if (c.writes[i] == 1) {
                EXPECT_EQ(write.virtio.gsoType, VirtioHeader::kGsoNone);
                EXPECT_EQ(write.virtio.flags, 0);
            } else {
                EXPECT_EQ(write.virtio.flags, VirtioHeader::kNeedsChecksum);
                EXPECT_EQ(write.virtio.gsoType, bytes[0] >> 4 == 6 ? VirtioHeader::kGsoTcpV6 : VirtioHeader::kGsoTcpV4);
            }
            std::size_t before = cut.size();
            ASSERT_TRUE(splitPacket(write.virtio, bytes, cut));
            EXPECT_EQ(cut.size() - before, c.writes[i]);
        }
        // Order within each flow is kept, and here each flow's packets were in order: the segments the
        // kernel cuts are the packets given, byte for byte.
        std::vector<Bytes> sorted = c.packets;
        auto byFlowThenSequence = [](const Bytes& a, const Bytes& b) { return a < b; };
        std::sort(sorted.begin(), sorted.end(), byFlowThenSequence);
        std::sort(cut.begin(), cut.end(), byFlowThenSequence);
        EXPECT_EQ(cut, sorted);
    }
}

}  // namespace
}  // namespace quintarel::daemon::linux_backend
