#pragma once

#include "common/encoding.h"
#include "common/keys.h"
#include "coordinator/coordinator.h"
#include "coordinator/hello.h"
#include "test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quintarel::coordinator::testing {

inline constexpr const char* kApiKey = "clave-de-prueba-0123456789abcdefghijklmnopqrstuv";

// Quotas that a suite making hundreds of rooms and joins from one address never reaches.
inline SourceQuotaLimits unlimitedQuotas() {
    constexpr TokenRate kUnlimited{std::chrono::seconds(1), 1000000};
    return SourceQuotaLimits{kUnlimited, kUnlimited, kUnlimited, kUnlimited, kUnlimited, 1024};
}

// A coordinator on loopback with random ports and a fake clock, and an HTTP client that sends the key.
class ServiceFixture : public ::testing::Test {
protected:
    void SetUp() override {
        CoordinatorOptions options;
        options.quotas = unlimitedQuotas();
        startService(std::move(options));
    }

    // Replaces the running service with one started with `options` on loopback.
    void startService(CoordinatorOptions options) {
        client.reset();
        service.reset();
        options.http = testing::endpoint("127.0.0.1", 0);
        options.relay = testing::endpoint("127.0.0.1", 0);
        options.apiKey = kApiKey;
        options.clock = &clock;
        auto started = Coordinator::start(std::move(options));
        ASSERT_TRUE(started) << started.error();
        service = std::move(*started);
        client = std::make_unique<httplib::Client>("127.0.0.1", service->httpPort());
        client->set_default_headers({{"X-API-Key", kApiKey}, {"X-Client-Version", "1.0.0"}});
    }

    static std::string recordFor(const KeyPair& keys, const std::string& nombre) {
        return nlohmann::ordered_json{{"pubkey", toBase64(keys.publicKey)},
                                      {"nombre", nombre},
                                      {"endpoint", ""},
                                      {"endpoint_local", "192.168.1.10:51820"},
                                      {"public_ip", "203.0.113.7"}}
            .dump();
    }

    // The reply as JSON, after checking it is a 200.
    static nlohmann::json okJson(const httplib::Result& reply) {
        EXPECT_TRUE(reply);
        if (!reply) {
            return {};
        }
        EXPECT_EQ(reply->status, 200) << reply->body;
        return nlohmann::json::parse(reply->body, nullptr, false);
    }

    nlohmann::json create(const KeyPair& keys, const std::string& nombre = "Ana") {
        return okJson(client->Post("/crear", recordFor(keys, nombre), "application/json"));
    }

    httplib::Result join(const std::string& code, const KeyPair& keys, const std::string& nombre = "Luis") {
        return client->Post(("/unirse/" + code).c_str(), recordFor(keys, nombre), "application/json");
    }

    httplib::Result state(const std::string& code) { return client->Get(("/estado/" + code).c_str()); }

    // DELETE /cerrar/<code> with query values encoded as the session client encodes them.
    httplib::Result cerrar(const std::string& code, const std::string& query) {
        return client->Delete(("/cerrar/" + code + query).c_str());
    }

    static std::string encodeQueryValue(const std::string& value) {
        static const char* hex = "0123456789ABCDEF";
        std::string out;
        for (unsigned char c : value) {
            if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
                out.push_back(static_cast<char>(c));
            } else if (c == ' ') {
                out.push_back('+');
            } else {
                out += {'%', hex[c >> 4], hex[c & 15]};
            }
        }
        return out;
    }

    FakeClock clock;
    std::unique_ptr<Coordinator> service;
    std::unique_ptr<httplib::Client> client;
};

// A member's UDP socket on loopback, standing in for its WireGuard device.
class FakePeer {
public:
    FakePeer() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        // Only a bound on a broken test: every expected datagram arrives at once on loopback.
        timeval wait{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~FakePeer() { ::close(fd_); }
    FakePeer(const FakePeer&) = delete;
    FakePeer& operator=(const FakePeer&) = delete;

    void sendTo(std::uint16_t port, std::span<const std::uint8_t> datagram) const {
        sockaddr_in address = loopback(port);
        ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }

    void sendText(std::uint16_t port, const std::string& text) const {
        sendTo(port, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }

    // The datagrams in one call the system segments: one size, the last possibly shorter.
    void sendTrain(std::uint16_t port, std::span<const Bytes> train) const {
        sockaddr_in address = loopback(port);
        std::vector<iovec> vectors;
        for (const Bytes& datagram : train) {
            vectors.push_back({const_cast<std::uint8_t*>(datagram.data()), datagram.size()});
        }
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
        msghdr message{};
        message.msg_name = &address;
        message.msg_namelen = sizeof address;
        message.msg_iov = vectors.data();
        message.msg_iovlen = vectors.size();
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* segment = CMSG_FIRSTHDR(&message);
        segment->cmsg_level = SOL_UDP;
        segment->cmsg_type = UDP_SEGMENT;
        segment->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto size = static_cast<std::uint16_t>(train.front().size());
        std::memcpy(CMSG_DATA(segment), &size, sizeof size);
        ::sendmsg(fd_, &message, 0);
    }

    // From now on, a train the system did not split arrives as one read.
    void receiveTrainsWhole() const {
        const int yes = 1;
        ::setsockopt(fd_, SOL_UDP, UDP_GRO, &yes, sizeof yes);
    }

    struct Received {
        Bytes datagram;
        std::uint16_t fromPort = 0;
        // Of a train read whole: the size of its datagrams, 0 for a single datagram.
        std::size_t segmentSize = 0;
    };

    std::optional<Received> receive() const {
        Bytes buffer(65535);
        sockaddr_in from{};
        iovec vector{buffer.data(), buffer.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t size = ::recvmsg(fd_, &message, 0);
        if (size < 0) {
            return std::nullopt;
        }
        buffer.resize(static_cast<std::size_t>(size));
        Received received{buffer, ntohs(from.sin_port)};
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                int segment = 0;
                std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
                received.segmentSize = static_cast<std::size_t>(segment);
            }
        }
        return received;
    }

    // Whether a datagram is waiting; only meaningful once the relay has handled what came before it.
    bool hasPending() const {
        std::uint8_t byte = 0;
        return ::recv(fd_, &byte, 1, MSG_DONTWAIT | MSG_PEEK) >= 0;
    }

private:
    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        return address;
    }

    int fd_ = -1;
};

}  // namespace quintarel::coordinator::testing
