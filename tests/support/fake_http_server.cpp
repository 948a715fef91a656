#include "tests/support/fake_http_server.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quintarel::testing {
namespace {

std::string lowered(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
    auto found = headers.find(lowered(name));
    return found == headers.end() ? std::string() : found->second;
}

bool RecordedRequest::hasHeader(std::string_view name) const { return headers.contains(lowered(name)); }

struct FakeHttpServer::Impl {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    mutable std::mutex mu;
    Handler handler;
    std::vector<RecordedRequest> recorded;
};

FakeHttpServer::FakeHttpServer(Handler handler, int port) : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    Impl* impl = impl_.get();
    auto serve = [impl](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest recorded;
        recorded.method = req.method;
        recorded.path = req.path;
        recorded.target = req.target;
        for (const auto& [name, value] : req.params) {
            recorded.params.emplace(name, value);
        }
        for (const auto& [name, value] : req.headers) {
            recorded.headers.emplace(lowered(name), value);
        }
        recorded.body = req.body;
        recorded.hasBody = !req.body.empty();
        Handler current;
        {
            std::lock_guard lock(impl->mu);
            impl->recorded.push_back(recorded);
            current = impl->handler;
        }
        FakeReply reply = current ? current(recorded) : FakeReply{404, "not found"};
        res.status = reply.status;
        res.set_content(reply.body, "text/plain");
        for (const auto& [name, value] : reply.headers) {
            res.set_header(name, value);
        }
    };
    impl->server.Get(".*", serve);
    impl->server.Post(".*", serve);
    impl->server.Put(".*", serve);
    impl->server.Delete(".*", serve);
    impl->port = port == 0 ? impl->server.bind_to_any_port("127.0.0.1")
                           : (impl->server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (impl->port <= 0) {
        return;
    }
    impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
    while (!impl->server.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

FakeHttpServer::~FakeHttpServer() { stop(); }

void FakeHttpServer::stop() {
    if (impl_->thread.joinable()) {
        impl_->server.stop();
        impl_->thread.join();
    }
}

bool FakeHttpServer::listening() const { return impl_->port > 0; }

std::string FakeHttpServer::baseURL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

int FakeHttpServer::port() const { return impl_->port; }

void FakeHttpServer::setHandler(Handler handler) {
    std::lock_guard lock(impl_->mu);
    impl_->handler = std::move(handler);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->recorded;
}

std::vector<RecordedRequest> FakeHttpServer::requests(std::string_view method, std::string_view pathPrefix) const {
    std::vector<RecordedRequest> out;
    for (auto& request : requests()) {
        if (request.method == method && request.path.starts_with(pathPrefix)) {
            out.push_back(std::move(request));
        }
    }
    return out;
}

// Bound to learn a free port and closed at once, so that connections to it are refused.
int unusedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace quintarel::testing
