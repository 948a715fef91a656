// The server on libmicrohttpd (the library), which calls back on its event-loop threads. One request's
// way through the callbacks:
//  1. admit: a connection whose peer group holds its whole share is refused before anything is kept.
//  2. onConnection (started): the connection is tracked: descriptor, group, request deadline.
//  3. onRequestLine: the request's RequestState becomes its context in the library.
//  4. onRequest, N times: once with the headers (a declared body over the limit is refused), once per
//     piece of the body, then once with nothing more: the request is whole.
//  5. dispatch: the handler runs with a Responder. An answer given before it returns is queued at
//     once; otherwise the connection is suspended and waits without a thread.
//  6. suspend/resume: Responder::send (deliver), from any thread, keeps the answer and resumes the
//     connection; the sweep thread resumes it without one when its client has gone (abandon).
//  7. answerResumed, from onRequest on the resumed connection: queues the answer, or ends the
//     request when there is none.
//  8. onCompleted: the request is over, answered or not; its Exchange forgets the connection, an
//     unanswered request's `closed` runs, and the connection's next request has its deadline.
//  9. onConnection (closed): the connection is no longer tracked.
// Meanwhile the sweep thread cuts connections whose request or answer is past its deadline.
//
// Locking: two mutexes, never nested: nothing takes one while it holds the other.
//  - Exchange::mu guards one request's answer, connection, `suspended` and `closed`.
//  - Impl::mu guards the tracked connections, the counts per group, the open exchanges and
//    `stopping`.
// Under either, the only calls into the library are ones that call nothing back (resume, suspend,
// connection info). Handlers, `closed` and ServerOptions::peerGroup run with neither held.
#include "common/http/server.h"

#include "common/http/query.h"
#include "common/logger.h"
#include "common/platform/socket_address.h"
#include "common/platform/tcp_socket.h"
#include "common/text.h"

#include <microhttpd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace quintarel::http {

namespace detail {

// One request between the server's callbacks and its Responder; `mu` guards the other fields.
struct Exchange {
    std::mutex mu;
    MHD_Connection* connection = nullptr;  // null once the request is over
    std::shared_ptr<const Response> answer;
    bool suspended = false;
    std::function<void()> closed;
};

}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kListenBacklog = 128;
constexpr auto kDrainTime = std::chrono::seconds(2);
// How often waiting requests are checked for clients that went away: the library does not watch a
// suspended connection.
constexpr auto kClosedCheckPeriod = std::chrono::milliseconds(250);

// The server's per-request context, from the request line to the request's end.
struct RequestState {
    std::string target;
    std::string body;
    bool headersSeen = false;
    bool tooLarge = false;
    std::shared_ptr<detail::Exchange> exchange;
};

// Where a connection is in its current exchange.
enum class Phase {
    Receiving,  // the request must be whole by the deadline
    Waiting,    // the handler has it; no deadline
    Sending,    // the answer must be read by the deadline
};

// A connection as the deadline sweep sees it.
struct TrackedConnection {
    SocketHandle fd{};
    std::string block;  // the peer's address block, as connections are counted
    Clock::time_point deadline;
    Phase phase = Phase::Receiving;
    bool cut = false;
    std::weak_ptr<detail::Exchange> exchange;  // while waiting
};

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lower(x) == lower(y);
           });
}

std::shared_ptr<const Response> textResponse(int status, std::string text) {
    return std::make_shared<const Response>(Response{status, "text/plain; charset=utf-8", std::move(text), {}});
}

using SharedResponse = std::shared_ptr<const Response>;

void releaseBody(void* held) {
    std::unique_ptr<SharedResponse>(static_cast<SharedResponse*>(held));
}

// The body is sent from the response's own buffer, which lives until the library lets go of it: a
// large answer is never copied, and one shared by many requests is held once for all of them.
MHD_Result queue(MHD_Connection* connection, SharedResponse shared, bool close) {
    auto held = std::make_unique<SharedResponse>(std::move(shared));
    const Response& response = **held;
    MHD_Response* reply = MHD_create_response_from_buffer_with_free_callback_cls(
        response.body.size(), const_cast<char*>(response.body.data()), &releaseBody, held.get());
    if (reply == nullptr) {
        return MHD_NO;
    }
    held.release();
    if (!response.contentType.empty()) {
        MHD_add_response_header(reply, "Content-Type", response.contentType.c_str());
    }
    for (const auto& [name, value] : response.headers) {
        MHD_add_response_header(reply, name.c_str(), value.c_str());
    }
    if (close) {
        MHD_add_response_header(reply, "Connection", "close");
    }
    const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(response.status), reply);
    MHD_destroy_response(reply);
    return queued;
}

MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
    static_cast<std::vector<Header>*>(cls)->emplace_back(key != nullptr ? key : "", value != nullptr ? value : "");
    return MHD_YES;
}

std::optional<std::uint64_t> declaredLength(MHD_Connection* connection) {
    const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Content-Length");
    if (value == nullptr) {
        return std::nullopt;
    }
    char* end = nullptr;
    const unsigned long long length = std::strtoull(value, &end, 10);
    if (end == value) {
        return std::nullopt;
    }
    return length;
}

Result<std::string> readPem(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (!file || text.empty()) {
        return fail("cannot read " + path.string());
    }
    return text;
}

void deliver(detail::Exchange& exchange, SharedResponse response) {
    std::lock_guard lock(exchange.mu);
    if (exchange.answer || exchange.connection == nullptr) {
        return;
    }
    exchange.answer = std::move(response);
    exchange.closed = nullptr;
    if (exchange.suspended) {
        exchange.suspended = false;
        MHD_resume_connection(exchange.connection);
    }
}

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) {
            return std::string_view(value);
        }
    }
    return std::nullopt;
}

Responder::Responder(std::shared_ptr<detail::Exchange> exchange) : exchange_(std::move(exchange)) {}

Responder::~Responder() {
    if (exchange_) {
        deliver(*exchange_, textResponse(500, "Internal error"));
    }
}

Responder& Responder::operator=(Responder&& other) noexcept {
    if (this != &other) {
        if (exchange_) {
            deliver(*exchange_, textResponse(500, "Internal error"));
        }
        exchange_ = std::move(other.exchange_);
    }
    return *this;
}

void Responder::send(Response response) {
    sendShared(std::make_shared<const Response>(std::move(response)));
}

bool Responder::whenClosed(std::function<void()> closed) {
    if (!exchange_) {
        return false;
    }
    std::lock_guard lock(exchange_->mu);
    if (exchange_->connection == nullptr || exchange_->answer) {
        return false;
    }
    exchange_->closed = std::move(closed);
    return true;
}

void Responder::sendShared(std::shared_ptr<const Response> response) {
    if (exchange_) {
        deliver(*exchange_, std::move(response));
        exchange_.reset();
    }
}

struct Server::Impl {
    ServerOptions options;
    // The PEM texts must live as long as the daemon.
    std::string certPem;
    std::string keyPem;
    MHD_Daemon* daemon = nullptr;
    std::uint16_t port = 0;
    sockaddr_storage local{};  // the listener's address
    std::thread sweeper;

    // `mu` guards all following fields; the two conditions wait on it.
    std::mutex mu;
    std::condition_variable sweepWake;
    std::condition_variable drained;
    bool stopping = false;
    std::map<const MHD_Connection*, TrackedConnection> connections;
    std::map<std::string, unsigned, std::less<>> connectionsPerBlock;
    std::set<std::shared_ptr<detail::Exchange>> open;

    ~Impl();

    // The library's callbacks, in the order of the flow at the top of this file.
    static MHD_Result admit(void* cls, const sockaddr* address, socklen_t);
    static void onConnection(void* cls, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code);
    static void* onRequestLine(void*, const char* uri, MHD_Connection*);
    static MHD_Result onRequest(void* cls, MHD_Connection* connection, const char*, const char* method, const char*,
                                const char* upload, std::size_t* uploadSize, void** context);
    static void onCompleted(void* cls, MHD_Connection* connection, void** context, MHD_RequestTerminationCode);

    MHD_Result dispatch(MHD_Connection* connection, const char* method, RequestState& state);
    MHD_Result answerResumed(MHD_Connection* connection, detail::Exchange& exchange);
    MHD_Result send(MHD_Connection* connection, SharedResponse response, bool close);
    void enter(const MHD_Connection* connection, Phase phase);
    std::chrono::milliseconds limitOf(Phase phase) const;
    std::string groupOf(const sockaddr* peer) const;

    void sweep();
    static void abandon(detail::Exchange& exchange);
    void stop();
};

Server::Impl::~Impl() {
    stop();
}

// Whether one more connection from `address` fits in its block's share.
MHD_Result Server::Impl::admit(void* cls, const sockaddr* address, socklen_t) {
    auto* self = static_cast<Impl*>(cls);
    const unsigned limit = self->options.limits.maxConnectionsPerAddress;
    if (limit == 0) {
        return MHD_YES;
    }
    const std::string block = self->groupOf(address);
    std::lock_guard lock(self->mu);
    auto found = self->connectionsPerBlock.find(block);
    return found == self->connectionsPerBlock.end() || found->second < limit ? MHD_YES : MHD_NO;
}

void Server::Impl::onConnection(void* cls, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<Impl*>(cls);
    std::string group;
    if (code == MHD_CONNECTION_NOTIFY_STARTED && self->options.limits.maxConnectionsPerAddress > 0) {
        const MHD_ConnectionInfo* peer = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        // Outside `mu`: a group may take a system call to find.
        group = self->groupOf(peer != nullptr ? peer->client_addr : nullptr);
    }
    std::lock_guard lock(self->mu);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo* fd = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (fd != nullptr) {
            TrackedConnection tracked;
            tracked.fd = fd->connect_fd;
            tracked.block = std::move(group);
            tracked.deadline = Clock::now() + self->options.limits.requestDeadline;
            ++self->connectionsPerBlock[tracked.block];
            self->connections.emplace(connection, std::move(tracked));
        }
        return;
    }
    auto found = self->connections.find(connection);
    if (found == self->connections.end()) {
        return;
    }
    auto count = self->connectionsPerBlock.find(found->second.block);
    if (count != self->connectionsPerBlock.end() && --count->second == 0) {
        self->connectionsPerBlock.erase(count);
    }
    self->connections.erase(found);
}

void* Server::Impl::onRequestLine(void*, const char* uri, MHD_Connection*) {
    auto state = std::make_unique<RequestState>();
    state->target = uri != nullptr ? uri : "";
    return state.release();
}

MHD_Result Server::Impl::onRequest(void* cls, MHD_Connection* connection, const char*, const char* method, const char*,
                                   const char* upload, std::size_t* uploadSize, void** context) {
    auto* self = static_cast<Impl*>(cls);
    auto* state = static_cast<RequestState*>(*context);
    if (state == nullptr) {
        return MHD_NO;
    }
    const std::size_t maxBody = self->options.limits.maxBodyBytes;
    if (!state->headersSeen) {
        state->headersSeen = true;
        if (const auto length = declaredLength(connection); length && *length > maxBody) {
            return self->send(connection, std::make_shared<const Response>(self->options.bodyTooLarge), true);
        }
        return MHD_YES;
    }
    if (*uploadSize > 0) {
        // A body without a declared length may still grow past the limit: the rest is dropped.
        if (state->tooLarge || state->body.size() + *uploadSize > maxBody) {
            state->tooLarge = true;
            state->body.clear();
        } else {
            state->body.append(upload, *uploadSize);
        }
        *uploadSize = 0;
        return MHD_YES;
    }
    if (state->tooLarge) {
        return self->send(connection, std::make_shared<const Response>(self->options.bodyTooLarge), true);
    }
    if (state->exchange) {
        return self->answerResumed(connection, *state->exchange);
    }
    self->enter(connection, Phase::Waiting);
    return self->dispatch(connection, method, *state);
}

MHD_Result Server::Impl::dispatch(MHD_Connection* connection, const char* method, RequestState& state) {
    auto exchange = std::make_shared<detail::Exchange>();
    exchange->connection = connection;
    bool refused = false;
    {
        std::lock_guard lock(mu);
        refused = stopping;
        if (!refused) {
            open.insert(exchange);
            if (auto tracked = connections.find(connection); tracked != connections.end()) {
                tracked->second.exchange = exchange;
            }
        }
    }
    if (refused) {
        return queue(connection, textResponse(503, "Service stopping"), true);
    }
    state.exchange = exchange;

    Request request;
    request.method = method != nullptr ? method : "";
    const std::string_view target = state.target;
    const std::size_t mark = target.find('?');
    request.path = percentDecode(target.substr(0, mark), false);
    if (mark != std::string_view::npos) {
        request.query = std::string(target.substr(mark + 1));
    }
    MHD_get_connection_values(connection, MHD_HEADER_KIND, collectHeader, &request.headers);
    request.body = std::move(state.body);
    if (const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        info != nullptr) {
        request.peerAddress = numericAddress(info->client_addr);
    }

    try {
        options.handler(request, Responder(exchange));
    } catch (const std::exception& error) {
        logf("[HTTP] Error atendiendo {} {}: {}", escapedForLog(request.method), escapedForLog(request.path),
             escapedForLog(error.what()));
        deliver(*exchange, textResponse(500, "Internal error"));
    } catch (...) {
        logf("[HTTP] Error atendiendo {} {}", escapedForLog(request.method), escapedForLog(request.path));
        deliver(*exchange, textResponse(500, "Internal error"));
    }

    std::unique_lock lock(exchange->mu);
    if (exchange->answer) {
        SharedResponse answer = exchange->answer;
        lock.unlock();
        return send(connection, std::move(answer), false);
    }
    // Kept by the handler: the connection waits without a thread until the answer resumes it.
    exchange->suspended = true;
    MHD_suspend_connection(connection);
    return MHD_YES;
}

// A resumed connection: its answer, or none when the sweep resumed it because the client went away
// (the library then closes it).
MHD_Result Server::Impl::answerResumed(MHD_Connection* connection, detail::Exchange& exchange) {
    SharedResponse answer;
    {
        std::lock_guard lock(exchange.mu);
        if (!exchange.answer) {
            return MHD_NO;
        }
        answer = exchange.answer;
    }
    return send(connection, std::move(answer), false);
}

// Queues an answer and starts the time its client has to read it.
MHD_Result Server::Impl::send(MHD_Connection* connection, SharedResponse response, bool close) {
    const MHD_Result queued = queue(connection, std::move(response), close);
    enter(connection, Phase::Sending);
    return queued;
}

void Server::Impl::enter(const MHD_Connection* connection, Phase phase) {
    std::lock_guard lock(mu);
    auto found = connections.find(connection);
    if (found != connections.end()) {
        found->second.phase = phase;
        found->second.deadline = Clock::now() + limitOf(phase);
    }
}

// A phase's deadline; zero is none.
std::chrono::milliseconds Server::Impl::limitOf(Phase phase) const {
    switch (phase) {
    case Phase::Receiving:
        return options.limits.requestDeadline;
    case Phase::Sending:
        return options.limits.answerDeadline;
    case Phase::Waiting:
        break;
    }
    return std::chrono::milliseconds::zero();
}

std::string Server::Impl::groupOf(const sockaddr* peer) const {
    if (options.peerGroup) {
        return options.peerGroup(peer, reinterpret_cast<const sockaddr*>(&local));
    }
    return addressBlock(peer);
}

void Server::Impl::onCompleted(void* cls, MHD_Connection* connection, void** context, MHD_RequestTerminationCode) {
    auto* self = static_cast<Impl*>(cls);
    std::unique_ptr<RequestState> state(static_cast<RequestState*>(*context));
    *context = nullptr;
    if (state && state->exchange) {
        std::function<void()> closed;
        {
            std::lock_guard lock(state->exchange->mu);
            state->exchange->connection = nullptr;
            if (!state->exchange->answer) {
                closed = std::move(state->exchange->closed);
            }
            state->exchange->closed = nullptr;
        }
        if (closed) {
            closed();
        }
        std::lock_guard lock(self->mu);
        self->open.erase(state->exchange);
        self->drained.notify_all();
    }
    self->enter(connection, Phase::Receiving);
}

// Cuts connections whose request or answer is late, and ends waiting requests whose client went
// away. A descriptor is only touched while its connection is tracked, and the server forgets it
// (under `mu`) before closing it.
void Server::Impl::sweep() {
    auto period = std::chrono::milliseconds(kClosedCheckPeriod);
    for (Phase phase : {Phase::Receiving, Phase::Sending}) {
        if (limitOf(phase).count() > 0) {
            period = std::min(period, limitOf(phase) / 4);
        }
    }
    period = std::max(period, std::chrono::milliseconds(5));
    std::unique_lock lock(mu);
    while (!stopping) {
        sweepWake.wait_for(lock, period);
        const auto now = Clock::now();
        std::vector<SocketHandle> waiting;
        for (auto& [connection, tracked] : connections) {
            if (tracked.phase == Phase::Waiting) {
                waiting.push_back(tracked.fd);
            } else if (!tracked.cut && limitOf(tracked.phase).count() > 0 && tracked.deadline <= now) {
                tracked.cut = true;
                shutdownConnection(tracked.fd);
            }
        }
        std::vector<SocketHandle> gone = closedByPeer(waiting);
        std::ranges::sort(gone);
        if (gone.empty()) {
            continue;
        }
        std::vector<std::shared_ptr<detail::Exchange>> abandoned;
        for (auto& [connection, tracked] : connections) {
            if (tracked.phase == Phase::Waiting && std::ranges::binary_search(gone, tracked.fd)) {
                if (auto exchange = tracked.exchange.lock()) {
                    abandoned.push_back(std::move(exchange));
                }
            }
        }
        lock.unlock();
        for (const auto& exchange : abandoned) {
            abandon(*exchange);
        }
        lock.lock();
    }
}

// Resumes a waiting request without an answer: the library then closes its connection, and
// the request's end tells whoever holds its Responder.
void Server::Impl::abandon(detail::Exchange& exchange) {
    std::lock_guard lock(exchange.mu);
    if (exchange.suspended && !exchange.answer && exchange.connection != nullptr) {
        exchange.suspended = false;
        MHD_resume_connection(exchange.connection);
    }
}

void Server::Impl::stop() {
    if (daemon != nullptr) {
        const MHD_socket listener = MHD_quiesce_daemon(daemon);
        if (listener != MHD_INVALID_SOCKET) {
            closeSocket(static_cast<SocketHandle>(listener));
        }
    }
    {
        std::lock_guard lock(mu);
        stopping = true;
    }
    sweepWake.notify_all();
    if (sweeper.joinable()) {
        sweeper.join();
    }
    // The server may only stop once no connection is suspended: every waiting request is answered.
    std::set<std::shared_ptr<detail::Exchange>> waiting;
    {
        std::lock_guard lock(mu);
        waiting = open;
    }
    for (const auto& exchange : waiting) {
        deliver(*exchange, textResponse(503, "Service stopping"));
    }
    // Those answers, and the ones on their way, go out before the connections close; a client
    // that does not read them is not waited for long.
    {
        std::unique_lock lock(mu);
        drained.wait_for(lock, kDrainTime, [this] { return open.empty(); });
    }
    if (daemon != nullptr) {
        MHD_stop_daemon(daemon);
        daemon = nullptr;
    }
}

Result<std::unique_ptr<Server>> Server::start(ServerOptions options) {
    if (!options.handler) {
        return fail("no request handler");
    }
    if (options.tlsCert.has_value() != options.tlsKey.has_value()) {
        return fail("a TLS certificate needs its key");
    }
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    const ServerOptions& opts = impl->options;
    const bool tls = opts.tlsCert.has_value();
    if (tls) {
        if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
            return fail("this libmicrohttpd has no TLS");
        }
        Result<std::string> cert = readPem(*opts.tlsCert);
        if (!cert) {
            return fail("TLS certificate: " + cert.error());
        }
        Result<std::string> key = readPem(*opts.tlsKey);
        if (!key) {
            return fail("TLS key: " + key.error());
        }
        impl->certPem = std::move(*cert);
        impl->keyPem = std::move(*key);
    }

    Result<SocketHandle> listener =
        opts.listener ? Result<SocketHandle>(*opts.listener) : openTcpListener(opts.address, opts.port, kListenBacklog);
    if (!listener) {
        return fail(listener.error());
    }
    const Result<std::uint16_t> port = listenerPort(*listener);
    if (!port) {
        closeSocket(*listener);
        return fail(port.error());
    }
    impl->port = *port;
    socklen_t localLength = sizeof impl->local;
    ::getsockname(*listener, reinterpret_cast<sockaddr*>(&impl->local), &localLength);

    using Notify = void (*)(void*, MHD_Connection*, void**, MHD_ConnectionNotificationCode);
    using Completed = void (*)(void*, MHD_Connection*, void**, MHD_RequestTerminationCode);
    using RequestLine = void* (*)(void*, const char*, MHD_Connection*);
    const Notify notify = &Impl::onConnection;
    const Completed completed = &Impl::onCompleted;
    const RequestLine requestLine = &Impl::onRequestLine;
    const Limits& limits = opts.limits;
    std::vector<MHD_OptionItem> items = {
        {MHD_OPTION_LISTEN_SOCKET, static_cast<intptr_t>(*listener), nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(limits.maxConnections), nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(limits.connectionMemory), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(limits.idleTimeout.count()), nullptr},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(notify), impl.get()},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(completed), impl.get()},
        {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(requestLine), impl.get()},
    };
    if (opts.threads > 1) {
        items.push_back({MHD_OPTION_THREAD_POOL_SIZE, static_cast<intptr_t>(opts.threads), nullptr});
    }
    if (tls) {
        items.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(impl->certPem.c_str())});
        items.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(impl->keyPem.c_str())});
    }
    items.push_back({MHD_OPTION_END, 0, nullptr});

    // The best event loop the system has: epoll on Linux, poll on Windows.
    unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME;
    if (tls) {
        flags |= MHD_USE_TLS;
    }
    impl->daemon = MHD_start_daemon(flags, 0, &Impl::admit, impl.get(), &Impl::onRequest, impl.get(), MHD_OPTION_ARRAY,
                                    items.data(), MHD_OPTION_END);
    if (impl->daemon == nullptr) {
        // The library has closed the listener it was given.
        return fail(tls ? "cannot start the HTTPS server (is the certificate or key unusable?)"
                        : "cannot start the HTTP server");
    }
    impl->sweeper = std::thread([self = impl.get()] { self->sweep(); });
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() = default;

std::uint16_t Server::port() const {
    return impl_->port;
}

}  // namespace quintarel::http
