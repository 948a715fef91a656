#pragma once

#include "tests/support/fake_http_server.h"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace quintarel::testing {

// A coordination service made of replies that the test sets, and may change, while the program runs.
// Unscripted requests get 404; with requireApiKey, a request without that "X-API-Key" gets 401.
class CoordinatorScript {
public:
    using Handler = std::function<FakeReply(const RecordedRequest&)>;

    // Routes the fake server's requests: POST /crear, POST /unirse/..., GET /estado/..., DELETE /cerrar/...
    void install(FakeHttpServer& server) {
        server.setHandler([this](const RecordedRequest& request) {
            Handler handler;
            {
                std::lock_guard lock(mu_);
                if (apiKey_ && request.header("X-API-Key") != *apiKey_) {
                    return FakeReply{401, "API key inválida"};
                }
                if (request.method == "POST" && request.path == "/crear") {
                    handler = crear_;
                } else if (request.method == "POST" && request.path.starts_with("/unirse/")) {
                    handler = unirse_;
                } else if (request.method == "GET" && request.path.starts_with("/estado/")) {
                    handler = estado_;
                } else if (request.method == "DELETE" && request.path.starts_with("/cerrar/")) {
                    handler = cerrar_;
                }
            }
            return handler ? handler(request) : FakeReply{404, "no existe\n"};
        });
    }

    void requireApiKey(std::string key) { set(apiKey_, std::optional<std::string>(std::move(key))); }
    void crear(Handler handler) { set(crear_, std::move(handler)); }
    void unirse(Handler handler) { set(unirse_, std::move(handler)); }
    void estado(Handler handler) { set(estado_, std::move(handler)); }
    void cerrar(Handler handler) { set(cerrar_, std::move(handler)); }

private:
    template <typename T>
    void set(T& slot, T value) {
        std::lock_guard lock(mu_);
        slot = std::move(value);
    }

    std::mutex mu_;
    std::optional<std::string> apiKey_;
    Handler crear_;
    Handler unirse_;
    Handler estado_;
    Handler cerrar_;
};

}  // namespace quintarel::testing
