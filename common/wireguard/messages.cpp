/*
 * Classifies datagrams by type and size, then reads or writes their fields in wire order. Each
 * parser asks messageType first, and that check is what lets Reader run without bounds checks of
 * its own; reading then starts at byte 4, past the type and its zeros. The serializers mirror the
 * parsers through a Writer sized to the message, so the order of calls in each pair is the wire
 * layout. Nothing here decrypts or verifies a mac.
 */
#include "common/wireguard/messages.h"

#include <algorithm>

namespace quintarel::wireguard {
namespace {

// Reads fields in order from a datagram whose size was checked beforehand.
class Reader {
public:
    explicit Reader(ByteView bytes) : bytes_(bytes) {}

    // Builds the value from single bytes, lowest first, so neither the host's byte order nor
    // alignment matters: bytes 01 02 00 00 give 0x0201.
    template <typename Integer>
    Integer integer() {
        Integer value = 0;
        for (std::size_t i = 0; i < sizeof(Integer); ++i) {
            // Widening to Integer before the shift matters for the 64-bit counter, whose last byte
            // moves up by 56 bits, more than an int holds.
            value = static_cast<Integer>(value | static_cast<Integer>(Integer{bytes_[at_ + i]} << (8 * i)));
        }
        at_ += sizeof(Integer);
        return value;
    }

    // The field's declared size decides how many bytes are consumed, so changing an array type in
    // the header shifts everything read after it.
    template <std::size_t N>
    void into(std::array<std::uint8_t, N>& out) {
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), N, out.begin());
        at_ += N;
    }

private:
    ByteView bytes_;
    std::size_t at_ = 0;
};

// Fills a buffer of Size bytes from front to back. Nothing checks the position, so the fields
// written must add up to exactly Size; writing fewer would leave zeros at the end.
template <std::size_t Size>
class Writer {
public:
    // The argument's type sets the width on the wire, which is why callers spell out std::uint32_t
    // for the type.
    template <typename Integer>
    void integer(Integer value) {
        for (std::size_t i = 0; i < sizeof(Integer); ++i) {
            out_[at_++] = static_cast<std::uint8_t>(value >> (8 * i));
        }
    }

    template <std::size_t N>
    void bytes(const std::array<std::uint8_t, N>& field) {
        std::copy(field.begin(), field.end(), out_.begin() + static_cast<std::ptrdiff_t>(at_));
        at_ += N;
    }

    std::array<std::uint8_t, Size> done() const { return out_; }

private:
    std::array<std::uint8_t, Size> out_{};
    std::size_t at_ = 0;
};

}  // namespace

std::optional<MessageType> messageType(ByteView datagram) {
    // The size test comes first, so the bytes are indexed only when all four exist.
    if (datagram.size() < 4 || datagram[1] != 0 || datagram[2] != 0 || datagram[3] != 0) {
        return std::nullopt;
    }
    switch (datagram[0]) {
        case 1:
            return datagram.size() == kInitiationSize ? std::optional(MessageType::Initiation) : std::nullopt;
        case 2:
            return datagram.size() == kResponseSize ? std::optional(MessageType::Response) : std::nullopt;
        case 3:
            return datagram.size() == kCookieReplySize ? std::optional(MessageType::CookieReply) : std::nullopt;
        case 4:
            // The one kind of variable length: 32 bytes are the header and the tag of an empty
            // packet.
            return datagram.size() >= kTransportMinSize ? std::optional(MessageType::Transport) : std::nullopt;
        default:
            return std::nullopt;
    }
}

std::optional<MessageIndexes> messageIndexes(ByteView datagram) {
    const std::optional<MessageType> type = messageType(datagram);
    if (!type) {
        return std::nullopt;
    }
    // Every accepted message has at least 32 bytes, so 28 or more remain here for at most two
    // indexes.
    Reader in(datagram.subspan(4));
    // An index the kind does not carry stays 0, which is also a possible index, so readers must go
    // by `type`.
    MessageIndexes indexes{*type};
    switch (*type) {
        case MessageType::Initiation:
            indexes.senderIndex = in.integer<std::uint32_t>();
            break;
        case MessageType::Response:
            indexes.senderIndex = in.integer<std::uint32_t>();
            indexes.receiverIndex = in.integer<std::uint32_t>();
            break;
        case MessageType::CookieReply:
        case MessageType::Transport:
            indexes.receiverIndex = in.integer<std::uint32_t>();
            break;
    }
    return indexes;
}

std::optional<Initiation> parseInitiation(ByteView datagram) {
    if (messageType(datagram) != MessageType::Initiation) {
        return std::nullopt;
    }
    // After the 4 type bytes: 4 + 32 + 48 + 28 + 16 + 16 = 144, the rest of the 148.
    Reader in(datagram.subspan(4));
    Initiation message;
    message.sender = in.integer<std::uint32_t>();
    in.into(message.ephemeral);
    in.into(message.encryptedStatic);
    in.into(message.encryptedTimestamp);
    in.into(message.mac1);
    in.into(message.mac2);
    return message;
}

std::optional<Response> parseResponse(ByteView datagram) {
    if (messageType(datagram) != MessageType::Response) {
        return std::nullopt;
    }
    Reader in(datagram.subspan(4));
    Response message;
    message.sender = in.integer<std::uint32_t>();
    message.receiver = in.integer<std::uint32_t>();
    in.into(message.ephemeral);
    in.into(message.encryptedNothing);
    in.into(message.mac1);
    in.into(message.mac2);
    return message;
}

std::optional<CookieReply> parseCookieReply(ByteView datagram) {
    if (messageType(datagram) != MessageType::CookieReply) {
        return std::nullopt;
    }
    Reader in(datagram.subspan(4));
    CookieReply message;
    message.receiver = in.integer<std::uint32_t>();
    in.into(message.nonce);
    in.into(message.encryptedCookie);
    return message;
}

std::optional<TransportHeader> parseTransportHeader(ByteView datagram) {
    if (messageType(datagram) != MessageType::Transport) {
        return std::nullopt;
    }
    // Reads 12 of the bytes that remain; the encrypted packet behind them is left to the caller.
    Reader in(datagram.subspan(4));
    TransportHeader header;
    header.receiver = in.integer<std::uint32_t>();
    header.counter = in.integer<std::uint64_t>();
    return header;
}

std::array<std::uint8_t, kInitiationSize> serialize(const Initiation& message) {
    Writer<kInitiationSize> out;
    // As a little-endian 32-bit integer, 1 becomes 01 00 00 00: the type byte and its three zeros
    // in one write.
    out.integer(std::uint32_t{1});
    out.integer(message.sender);
    out.bytes(message.ephemeral);
    out.bytes(message.encryptedStatic);
    out.bytes(message.encryptedTimestamp);
    // The macs go out as the struct holds them; computing them is up to the caller.
    out.bytes(message.mac1);
    out.bytes(message.mac2);
    return out.done();
}

std::array<std::uint8_t, kResponseSize> serialize(const Response& message) {
    Writer<kResponseSize> out;
    out.integer(std::uint32_t{2});
    out.integer(message.sender);
    out.integer(message.receiver);
    out.bytes(message.ephemeral);
    out.bytes(message.encryptedNothing);
    out.bytes(message.mac1);
    out.bytes(message.mac2);
    return out.done();
}

std::array<std::uint8_t, kCookieReplySize> serialize(const CookieReply& message) {
    Writer<kCookieReplySize> out;
    out.integer(std::uint32_t{3});
    out.integer(message.receiver);
    out.bytes(message.nonce);
    out.bytes(message.encryptedCookie);
    return out.done();
}

void writeTransportHeader(std::span<std::uint8_t, kTransportHeaderSize> out, const TransportHeader& header) {
    Writer<kTransportHeaderSize> writer;
    writer.integer(std::uint32_t{4});
    writer.integer(header.receiver);
    writer.integer(header.counter);
    // Only the header's 16 bytes of the caller's buffer are overwritten, so a packet already
    // placed behind them stays intact.
    auto bytes = writer.done();
    std::copy(bytes.begin(), bytes.end(), out.begin());
}

}  // namespace quintarel::wireguard
