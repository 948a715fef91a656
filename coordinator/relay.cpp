#include "coordinator/relay.h"

#include "common/logger.h"
#include "coordinator/hello.h"

#include <algorithm>
#include <array>
#include <exception>
#include <string>

namespace quintarel::coordinator {

namespace {

// Slots filled from the socket at once.
constexpr std::size_t kBatch = 32;
// The datagrams one coalesced slot can hold: the system coalesces at most 64.
constexpr std::size_t kMaxTrain = 64;

}  // namespace

Relay::Relay(RoomTable& rooms, std::vector<std::unique_ptr<UdpSocket>> sockets, const Clock& clock,
             RelayOptions options)
    : rooms_(rooms), sockets_(std::move(sockets)), clock_(clock), options_(std::move(options)),
      nextReport_((clock.now() + options_.reportPeriod).time_since_epoch().count()), reportedDrops_(sockets_.size()) {
    for (auto& socket : sockets_) {
        threads_.emplace_back([this, s = socket.get()] { run(*s); });
    }
}

Relay::~Relay() {
    stop();
}

void Relay::stop() {
    for (auto& socket : sockets_) {
        socket->interrupt();
    }
    for (auto& thread : threads_) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

void Relay::run(UdpSocket& socket) {
    std::string fatalLine;
    try {
        serve(socket);
        return;
    } catch (const std::exception& error) {
        fatalLine = std::string("[!] [RELAY] Fallo en el relay UDP: ") + error.what();
    } catch (...) {
        fatalLine = "[!] [RELAY] Fallo desconocido en el relay UDP";
    }
    if (options_.onFatal) {
        options_.onFatal(fatalLine);
    }
}

void Relay::serve(UdpSocket& socket) {
    std::vector<std::uint8_t> buffers(kBatch * kMaxReceiveBytes);
    std::array<ReceiveSlot, kBatch> slots;
    for (std::size_t i = 0; i < kBatch; ++i) {
        slots[i].buffer = std::span(buffers).subspan(i * kMaxReceiveBytes, kMaxReceiveBytes);
    }
    std::vector<OutgoingDatagram> outgoing(kBatch * kMaxTrain);
    for (;;) {
        const Result<std::size_t> received = socket.receive(slots);
        if (!received) {
            if (options_.onFatal) {
                options_.onFatal("[!] [RELAY] Error leyendo del socket UDP: " + received.error());
            }
            return;
        }
        if (*received == 0) {
            return;
        }
        std::size_t forwarded = 0;
        for (std::size_t i = 0; i < *received; ++i) {
            // A train is routed datagram by datagram: each carries its own receiver index.
            const std::size_t count = std::min(datagramCount(slots[i]), kMaxTrain);
            for (std::size_t d = 0; d < count; ++d) {
                const std::span<const std::uint8_t> datagram = datagramOf(slots[i], d);
                if (const std::optional<Endpoint> target = handle(slots[i].from, datagram)) {
                    outgoing[forwarded++] = {*target, datagram};
                }
            }
        }
        // From the socket they arrived on: the same port, so the members' NAT mappings let them in.
        socket.send(std::span(outgoing).first(forwarded));
        report();
    }
}

std::optional<Endpoint> Relay::handle(const Endpoint& from, std::span<const std::uint8_t> datagram) {
    if (looksLikeHello(datagram)) {
        const std::optional<Hello> hello = parseHello(datagram);
        if (!hello) {
            countRefusedHello(Malformed);
            return std::nullopt;
        }
        if (auto accepted = rooms_.acceptHello(from, *hello); !accepted) {
            switch (accepted.error()) {
            case HelloRefusal::UnknownRoom:
                countRefusedHello(UnknownRoom);
                break;
            case HelloRefusal::NotAMember:
                countRefusedHello(NotAMember);
                break;
            case HelloRefusal::BadToken:
                countRefusedHello(BadToken);
                break;
            case HelloRefusal::AddressInUse:
                countRefusedHello(AddressInUse);
                break;
            }
        }
        return std::nullopt;
    }
    return rooms_.route(from, datagram);
}

void Relay::countRefusedHello(HelloCount kind) {
    std::lock_guard lock(reportMu_);
    ++refused_[kind];
}

void Relay::report() {
    const Clock::TimePoint now = clock_.now();
    if (now.time_since_epoch().count() < nextReport_.load(std::memory_order_relaxed)) {
        return;
    }
    std::lock_guard lock(reportMu_);
    if (now.time_since_epoch().count() < nextReport_.load(std::memory_order_relaxed)) {
        return;
    }
    nextReport_.store((now + options_.reportPeriod).time_since_epoch().count(), std::memory_order_relaxed);
    std::uint64_t dropped = 0;
    for (std::size_t i = 0; i < sockets_.size(); ++i) {
        const std::uint64_t count = sockets_[i]->dropped();
        dropped += count - reportedDrops_[i];
        reportedDrops_[i] = count;
    }
    if (dropped > 0) {
        logf("[RELAY] Datagramas perdidos con el búfer de recepción lleno en los últimos {} s: {}",
             options_.reportPeriod.count(), dropped);
    }
    std::size_t total = 0;
    for (std::size_t count : refused_) {
        total += count;
    }
    if (total == 0) {
        return;
    }
    logf("[RELAY] HELLO rechazados en los últimos {} s: {} (mal formados {}, sala desconocida {}, clave ajena "
         "{}, token inválido {}, dirección de un miembro activo {})",
         options_.reportPeriod.count(), total, refused_[Malformed], refused_[UnknownRoom], refused_[NotAMember],
         refused_[BadToken], refused_[AddressInUse]);
    refused_ = {};
}

}  // namespace quintarel::coordinator
