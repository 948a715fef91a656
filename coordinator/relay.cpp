#include "coordinator/relay.h"

#include "common/logger.h"
#include "coordinator/hello.h"

#include <exception>
#include <string>

namespace quintarel::coordinator {

namespace {

// The largest UDP payload; WireGuard's own datagrams stay far below it.
constexpr std::size_t kMaxDatagram = 65535;

}  // namespace

Relay::Relay(RoomTable& rooms, std::vector<std::unique_ptr<UdpSocket>> sockets, const Clock& clock,
             RelayOptions options)
    : rooms_(rooms), sockets_(std::move(sockets)), clock_(clock), options_(std::move(options)),
      nextReport_((clock.now() + options_.reportPeriod).time_since_epoch().count()) {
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
    std::vector<std::uint8_t> buffer(kMaxDatagram);
    for (;;) {
        const Result<std::optional<ReceivedDatagram>> received = socket.receive(buffer);
        if (!received) {
            if (options_.onFatal) {
                options_.onFatal("[!] [RELAY] Error leyendo del socket UDP: " + received.error());
            }
            return;
        }
        if (!*received) {
            return;
        }
        handle(socket, (*received)->from, std::span<const std::uint8_t>(buffer).first((*received)->size));
        reportRefusedHellos();
    }
}

void Relay::handle(UdpSocket& socket, const UdpEndpoint& from, std::span<const std::uint8_t> datagram) {
    if (looksLikeHello(datagram)) {
        const std::optional<Hello> hello = parseHello(datagram);
        if (!hello) {
            countRefusedHello(Malformed);
            return;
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
        return;
    }
    const std::optional<UdpEndpoint> target = rooms_.route(from, datagram);
    if (target) {
        // A lost datagram is WireGuard's to retry, like any loss on the way.
        [[maybe_unused]] const Status sent = socket.sendTo(*target, datagram);
    }
}

void Relay::countRefusedHello(HelloCount kind) {
    std::lock_guard lock(reportMu_);
    ++refused_[kind];
}

void Relay::reportRefusedHellos() {
    const Clock::TimePoint now = clock_.now();
    if (now.time_since_epoch().count() < nextReport_.load(std::memory_order_relaxed)) {
        return;
    }
    std::lock_guard lock(reportMu_);
    if (now.time_since_epoch().count() < nextReport_.load(std::memory_order_relaxed)) {
        return;
    }
    nextReport_.store((now + options_.reportPeriod).time_since_epoch().count(), std::memory_order_relaxed);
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
