/*
 * Checks how the four WireGuard message kinds are laid out in bytes and which datagrams are
 * recognised. The layout tests fill a message with known values, serialize it, look at chosen
 * offsets and parse it back, so a field written and read at the same wrong offset still fails. The
 * other tests hand whole datagrams to messageType or messageIndexes and compare the answer with a
 * table, or expect none when the size, the type or a reserved byte is wrong.
 */
#include "common/wireguard/messages.h"

#include "tests/support/wireguard_datagrams.h"

#include <gtest/gtest.h>

#include <vector>

namespace quintarel::wireguard {
namespace {

using quintarel::testing::cookieReply;
using quintarel::testing::initiation;
using quintarel::testing::response;
using quintarel::testing::transport;

// Counts up from start, so a byte tells its place as well as its field: filled<32>(0x10) holds
// 0x10 to 0x2f. The sum is an int, and the cast brings it back to one byte.
template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t start) {
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        out[i] = static_cast<std::uint8_t>(start + i);
    }
    return out;
}

TEST(Messages, InitiationLayoutRoundTrips) {
    Initiation message;
    message.sender = 0x04030201;
    // The starts are spaced so that no two fields share a value: the static part ends at 0x5f, the
    // timestamp runs from 0x60 to 0x7b and mac1 begins at 0x80. A shifted or swapped field
    // therefore shows.
    message.ephemeral = filled<32>(0x10);
    message.encryptedStatic = filled<48>(0x30);
    message.encryptedTimestamp = filled<28>(0x60);
    message.mac1 = filled<16>(0x80);
    message.mac2 = filled<16>(0x90);
    auto bytes = serialize(message);
    // The type, three zero reserved bytes, then the sender with its low byte first: 0x04030201
    // becomes 1, 2, 3, 4.
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 8),
              (std::vector<std::uint8_t>{1, 0, 0, 0, 1, 2, 3, 4}));
    // The offsets add up from the field sizes: 8 bytes of type and sender, 32 of ephemeral up to
    // 40, 48 more up to 88.
    EXPECT_EQ(bytes[8], 0x10);
    EXPECT_EQ(bytes[40], 0x30);
    EXPECT_EQ(bytes[88], 0x60);
    EXPECT_EQ(bytes[mac1Offset(kInitiationSize)], 0x80);
    EXPECT_EQ(bytes[mac2Offset(kInitiationSize)], 0x90);
    auto parsed = parseInitiation(bytes);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->sender, message.sender);
    EXPECT_EQ(parsed->encryptedTimestamp, message.encryptedTimestamp);
    // Serializing again also covers the fields that are not compared one by one, such as the two
    // macs.
    EXPECT_EQ(serialize(*parsed), bytes);
}

TEST(Messages, ResponseAndCookieReplyLayoutsRoundTrip) {
    Response response;
    response.sender = 7;
    response.receiver = 0x0a0b0c0d;
    response.ephemeral = filled<32>(1);
    response.encryptedNothing = filled<16>(0x40);
    response.mac1 = filled<16>(0x50);
    auto bytes = serialize(response);
    EXPECT_EQ(bytes[0], 2);
    // The receiver comes after the sender, low byte first. The ephemeral key then fills 12 to 43,
    // which puts encryptedNothing at 44 and mac1 at 60.
    EXPECT_EQ(bytes[8], 0x0d);
    EXPECT_EQ(bytes[44], 0x40);
    EXPECT_EQ(bytes[60], 0x50);
    // Must hold before the next line, which dereferences the parsed value.
    ASSERT_TRUE(parseResponse(bytes));
    EXPECT_EQ(serialize(*parseResponse(bytes)), bytes);

    CookieReply reply;
    reply.receiver = 9;
    reply.nonce = filled<24>(0x20);
    reply.encryptedCookie = filled<32>(0x70);
    auto cookie = serialize(reply);
    EXPECT_EQ(cookie[0], 3);
    EXPECT_EQ(cookie[8], 0x20);
    EXPECT_EQ(cookie[32], 0x70);
    EXPECT_EQ(serialize(*parseCookieReply(cookie)), cookie);
}

TEST(Messages, TransportHeaderIsLittleEndian) {
    std::array<std::uint8_t, kTransportMinSize> bytes{};
    writeTransportHeader(std::span<std::uint8_t, kTransportHeaderSize>(bytes.data(), kTransportHeaderSize),
                         {0x11223344, 0x0102030405060708});
    EXPECT_EQ(bytes[0], 4);
    EXPECT_EQ(bytes[4], 0x44);
    EXPECT_EQ(bytes[8], 0x08);
    // The counter fills bytes 8 to 15 from its lowest byte, 0x08, to its highest, 0x01.
    EXPECT_EQ(bytes[15], 0x01);
    auto header = parseTransportHeader(bytes);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->receiver, 0x11223344u);
    EXPECT_EQ(header->counter, 0x0102030405060708u);
}

TEST(Messages, TypeNeedsExactSizeAndZeroReservedBytes) {
    struct Case {
        std::uint8_t type;
        std::size_t size;
        std::optional<MessageType> expected;
    };
    // Three kinds have one exact size, so a byte more or less is refused, while transport takes 32
    // bytes and upwards. A size that fits another kind does not help: type 2 with 148 bytes is
    // refused. Three bytes do not even hold the type and its reserved bytes.
    const Case cases[] = {
        {1, 148, MessageType::Initiation}, {1, 147, std::nullopt}, {1, 149, std::nullopt},
        {2, 92, MessageType::Response},    {2, 148, std::nullopt}, {3, 64, MessageType::CookieReply},
        {3, 65, std::nullopt},             {4, 32, MessageType::Transport}, {4, 1500, MessageType::Transport},
        {4, 31, std::nullopt},             {5, 64, std::nullopt},  {0, 148, std::nullopt},
        {1, 3, std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> datagram(c.size, 0);
        datagram[0] = c.type;
        EXPECT_EQ(messageType(datagram), c.expected) << int(c.type) << " of " << c.size;
    }
    // Size and type are right for an initiation, so byte 2 alone makes messageType refuse it.
    std::vector<std::uint8_t> reserved(148, 0);
    reserved[0] = 1;
    reserved[2] = 1;
    EXPECT_FALSE(messageType(reserved));
    EXPECT_FALSE(messageType({}));
    EXPECT_FALSE(parseResponse(reserved));
}

TEST(MessageIndexes, ReadsTheIndexesOfEachKind) {
    const Key key{};
    struct Case {
        Bytes datagram;
        MessageType type;
        std::uint32_t senderIndex;
        std::uint32_t receiverIndex;
    };
    // An index that a kind does not carry is expected as 0: the receiver of an initiation, the
    // sender of a cookie reply or a transport message.
    const Case cases[] = {
        {initiation(0x01020304, key), MessageType::Initiation, 0x01020304, 0},
        {response(0xaabbccdd, 0x01020304, key), MessageType::Response, 0xaabbccdd, 0x01020304},
        {cookieReply(42), MessageType::CookieReply, 0, 42},
        {transport(43, 0), MessageType::Transport, 0, 43},
    };
    for (const Case& c : cases) {
        const auto indexes = messageIndexes(c.datagram);
        ASSERT_TRUE(indexes) << int(c.type);
        EXPECT_EQ(indexes->type, c.type);
        EXPECT_EQ(indexes->senderIndex, c.senderIndex) << int(c.type);
        EXPECT_EQ(indexes->receiverIndex, c.receiverIndex) << int(c.type);
    }
}

TEST(MessageIndexes, RefusesWrongSizesTypesAndReservedBytes) {
    const Key key{};
    struct Case {
        const char* what;
        Bytes datagram;
    };
    // These datagrams start out well formed and are then changed in one place, so a single rule
    // has to refuse each.
    Bytes shortInitiation = initiation(1, key);
    shortInitiation.pop_back();
    Bytes longResponse = response(1, 2, key);
    longResponse.push_back(0);
    Bytes cookie = cookieReply(1);
    cookie.push_back(0);
    Bytes reserved = transport(1);
    reserved[2] = 1;
    Bytes unknown = transport(1);
    unknown[0] = 5;
    const Case cases[] = {
        {"empty", {}},
        {"initiation one byte short", shortInitiation},
        {"response one byte long", longResponse},
        {"cookie reply one byte long", cookie},
        {"transport shorter than a keepalive", Bytes(31, 0)},
        {"reserved byte set", reserved},
        {"unknown type", unknown},
        {"text", Bytes{'h', 'e', 'l', 'l', 'o', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(messageIndexes(c.datagram)) << c.what;
    }
}

}  // namespace
}  // namespace quintarel::wireguard
