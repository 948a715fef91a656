#include "coordinator/relay.h"

#include "common/logger.h"
#include "coordinator/hello.h"

#include <vector>

namespace quintarel::coordinator {

namespace {

// The largest UDP payload; WireGuard's own datagrams stay far below it.
constexpr std::size_t kMaxDatagram = 65535;

}  // namespace

Relay::Relay(RoomTable& rooms, std::unique_ptr<UdpSocket> socket)
    : rooms_(rooms), socket_(std::move(socket)), thread_([this] { run(); }) {}

Relay::~Relay() {
    stop();
}

void Relay::stop() {
    socket_->interrupt();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void Relay::run() {
    std::vector<std::uint8_t> buffer(kMaxDatagram);
    for (;;) {
        const Result<std::optional<ReceivedDatagram>> received = socket_->receive(buffer);
        if (!received) {
            logf("[ERROR] [RELAY] Error leyendo del socket UDP: {}", received.error());
            return;
        }
        if (!*received) {
            return;
        }
        handle((*received)->from, std::span<const std::uint8_t>(buffer).first((*received)->size));
    }
}

void Relay::handle(const UdpEndpoint& from, std::span<const std::uint8_t> datagram) {
    if (looksLikeHello(datagram)) {
        const std::optional<Hello> hello = parseHello(datagram);
        if (!hello) {
            logf("[RELAY] HELLO mal formado desde {}", from.text());
            return;
        }
        if (auto accepted = rooms_.acceptHello(from, *hello); !accepted) {
            logf("[RELAY] HELLO rechazado desde {}: {}", from.text(), accepted.error());
        }
        return;
    }
    const std::optional<UdpEndpoint> target = rooms_.route(from, datagram);
    if (target) {
        // A lost datagram is WireGuard's to retry, like any loss on the way.
        [[maybe_unused]] const Status sent = socket_->sendTo(*target, datagram);
    }
}

}  // namespace quintarel::coordinator
