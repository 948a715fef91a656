#pragma once

#include "common/result.h"

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quintarel::gui {

// Header fields in the order they were set. Names compare without regard to letter case, as HTTP says.
class HttpHeaders {
public:
    // Replaces every earlier field of that name with this one value.
    void set(std::string_view name, std::string_view value);
    // Adds a field, keeping earlier ones of the same name.
    void add(std::string_view name, std::string_view value);
    // The first value of that name.
    std::optional<std::string> get(std::string_view name) const;
    void remove(std::string_view name);

    const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

struct HttpRequest {
    std::string method;  // "GET", "POST", "DELETE", ...
    std::string url;
    HttpHeaders headers;
    // Sent as the request body; a POST without one sends an empty body.
    std::optional<std::string> body;
    // A stop requested here abandons the exchange within about a second, as an error.
    std::stop_token cancel;
};

// A complete answer: the body is read whole before the transport returns it.
struct HttpResponse {
    int status = 0;
    HttpHeaders headers;
    std::string body;
};

// Sends one request and returns its answer. An error means no complete answer came (refused
// connection, TLS failure, time limit, invalid request); its text reads
// `<Method> "<url without query>": <reason>`, the query being left out because it may hold tokens.
// Implementations allow concurrent calls from several threads.
class HttpTransport {
public:
    virtual ~HttpTransport() = default;
    virtual Result<HttpResponse> send(const HttpRequest& request) = 0;
};

// The largest answer body a transport takes, after decompression: every answer of the services is a
// few kilobytes, and a hostile server or path must not fill the memory. A larger one is an error
// whose reason is `answerTooLarge()`.
inline constexpr std::size_t kMaxAnswerBody = 4 * 1024 * 1024;
std::string answerTooLarge();

// The error-text prefix shared by every transport: `Get "http://host/path"`.
std::string requestErrorPrefix(const HttpRequest& request);

// Whether `text` may be a method or a header field's name: a non-empty HTTP token.
bool isHttpToken(std::string_view text);
// Whether `text` may be a header field's value: CR, LF or NUL would end the header line early and let
// the value inject fields.
bool isHttpFieldValue(std::string_view text);

}  // namespace quintarel::gui
