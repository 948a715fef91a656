#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quintarel::testing {

// One request as the fake server received it. `params` holds the decoded query values; `target` is the
// path and query exactly as they came over the wire.
struct RecordedRequest {
    std::string method;
    std::string path;
    std::string target;
    std::map<std::string, std::string> params;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    bool hasBody = false;

    std::string header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
};

struct FakeReply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers = {};
};

// An HTTP/1.1 server on 127.0.0.1 and `port` (0: a free one) that records every request and answers
// it with a handler that the test may replace at any time. Handlers run on the server's threads.
class FakeHttpServer {
public:
    using Handler = std::function<FakeReply(const RecordedRequest&)>;

    explicit FakeHttpServer(Handler handler = {}, int port = 0);
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    // False when the port could not be bound; the server then answers nothing.
    bool listening() const;
    std::string baseURL() const;
    int port() const;
    void setHandler(Handler handler);
    std::vector<RecordedRequest> requests() const;
    // Requests whose method is `method` and whose path begins with `pathPrefix`.
    std::vector<RecordedRequest> requests(std::string_view method, std::string_view pathPrefix) const;
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A loopback port where nothing listens.
int unusedPort();

}  // namespace quintarel::testing
