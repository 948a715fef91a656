#include "daemon/wireguard/keypair.h"

#include "common/wireguard/messages.h"

#include <algorithm>

namespace quintarel::wireguard {

Keypair::Keypair(SessionKeys&& keys, Instant createdAt, bool weInitiated, std::uint32_t local, std::uint32_t remote)
    : sendKey(keys.send), receiveKey(keys.receive), sealer(sendKey), opener(receiveKey), created(createdAt),
      initiator(weInitiated), localIndex(local), remoteIndex(remote) {
    wipe(keys.send);
    wipe(keys.receive);
}

Keypair::~Keypair() {
    wipe(sendKey);
    wipe(receiveKey);
}

std::size_t paddedSize(std::size_t plaintextSize, std::size_t mtu) {
    std::size_t padded = (plaintextSize + 15) / 16 * 16;
    return std::max(plaintextSize, std::min(padded, mtu));
}

std::vector<std::uint8_t> sealTransport(Keypair& keypair, std::uint64_t counter, ByteView plaintext, std::size_t mtu) {
    std::size_t size = paddedSize(plaintext.size(), mtu);
    std::vector<std::uint8_t> padded(size, 0);
    std::copy(plaintext.begin(), plaintext.end(), padded.begin());
    std::vector<std::uint8_t> message(kTransportHeaderSize + size + kAeadTagSize);
    writeTransportHeader(std::span<std::uint8_t, kTransportHeaderSize>(message.data(), kTransportHeaderSize),
                         {keypair.remoteIndex, counter});
    keypair.sealer.seal(std::span(message).subspan(kTransportHeaderSize), counter, padded);
    wipe(padded);
    return message;
}

std::optional<std::vector<std::uint8_t>> openTransport(Keypair& keypair, std::uint64_t counter, ByteView message) {
    if (message.size() < kTransportMinSize) {
        return std::nullopt;
    }
    ByteView ciphertext = message.subspan(kTransportHeaderSize);
    std::vector<std::uint8_t> plaintext(ciphertext.size() - kAeadTagSize);
    if (!keypair.opener.open(plaintext, counter, ciphertext)) {
        return std::nullopt;
    }
    return plaintext;
}

}  // namespace quintarel::wireguard
