// Requests against the coordinator's HTTP routing, its room operations and the quotas per source, on
// a clock the input moves. Each input starts afresh with an empty service whose caps and quotas are
// small, so that inputs reach them. The input is a sequence of requests separated by kStepSeparator
// (steps.h), each written as HTTP/1.1 writes one:
//   METHOD TARGET            the target's path is percent-decoded, as the server hands it on
//   Name: value              headers, up to an empty line; two of them belong to the harness:
//   :from: ADDRESS           the peer's address (198.51.100.7 without one; a connection always has
//                            one): quotas count its source
//   :wait: SECONDS           how long before the request it comes
//   (empty line) BODY
// "$CODE" and "$ADMIN" in the target or the body stand for the code and admin token of the room the
// latest successful "/crear" made, so that inputs reach the rooms' own paths. Whatever arrives, every
// answer has a status the API gives, a text, and, when it is 429, the wait in "Retry-After".
#include "common/http/query.h"
#include "common/http/server.h"
#include "coordinator/http_api.h"
#include "tests/fuzz/coordinator_fuzzing.h"
#include "tests/fuzz/steps.h"
#include "tests/support/fake_clock.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quintarel::coordinator {
namespace {

constexpr std::string_view kApiKey = "fuzz-api-key";
constexpr std::array<int, 9> kStatuses{200, 400, 401, 403, 404, 409, 413, 429, 503};
constexpr std::chrono::seconds kLongestWait{24 * 3600};

RoomLimits smallRooms() {
    RoomLimits limits;
    limits.maxGuests = 3;
    limits.maxRooms = 4;
    limits.maxMembers = 8;
    return limits;
}

SourceQuotaLimits smallQuotas() {
    SourceQuotaLimits limits;
    limits.roomCreations = {std::chrono::minutes(3), 2};
    limits.joins = {std::chrono::seconds(10), 3};
    limits.failedLookups = {std::chrono::seconds(20), 4};
    limits.maxSources = 4;
    return limits;
}

void replaceAll(std::string& text, std::string_view placeholder, std::string_view value) {
    for (std::size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
        text.replace(at, placeholder.size(), value);
    }
}

std::string_view nextLine(std::string_view& text) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) {
        line.remove_suffix(1);
    }
    return line;
}

struct Service {
    quintarel::testing::FakeClock clock;
    RoomTable rooms{clock, smallRooms()};
    SourceQuotas quotas{clock, smallQuotas()};
    HttpApi api{rooms, quotas, std::string(kApiKey), "fuzz-boot"};
    std::string code = "ABCD";
    std::string adminToken = "none";

    void request(std::string_view text) {
        std::string filled(text);
        replaceAll(filled, "$CODE", code);
        replaceAll(filled, "$ADMIN", adminToken);
        std::string_view rest = filled;

        http::Request request;
        request.peerAddress = "198.51.100.7";
        const std::string_view line = nextLine(rest);
        const std::size_t space = line.find(' ');
        request.method = std::string(line.substr(0, space));
        const std::string_view target = space == std::string_view::npos ? "" : line.substr(space + 1);
        const std::size_t question = target.find('?');
        request.path = http::percentDecode(target.substr(0, question), false);
        request.query = question == std::string_view::npos ? "" : std::string(target.substr(question + 1));
        for (std::string_view header = nextLine(rest); !header.empty(); header = nextLine(rest)) {
            const std::size_t colon = header.find(':', 1);
            const std::string_view name = header.substr(0, colon);
            std::string_view value = colon == std::string_view::npos ? "" : header.substr(colon + 1);
            value.remove_prefix(std::min(value.find_first_not_of(' '), value.size()));
            if (name == ":from" && !value.empty()) {
                request.peerAddress = std::string(value);
            } else if (name == ":wait") {
                unsigned seconds = 0;
                std::from_chars(value.data(), value.data() + value.size(), seconds);
                clock.advance(std::min(std::chrono::seconds(seconds), kLongestWait));
            } else {
                request.headers.emplace_back(std::string(name), std::string(value));
            }
        }
        request.body = std::string(rest);

        const http::Response response = api.handle(request);
        check(response);
        if (response.status == 200 && request.method == "POST" && request.path == "/crear") {
            remember(response.body);
        }
    }

    static void check(const http::Response& response) {
        if (std::ranges::find(kStatuses, response.status) == kStatuses.end() || response.body.empty()) {
            __builtin_trap();
        }
        if (response.status == 429) {
            const auto retry = std::ranges::find(response.headers, "Retry-After", &http::Header::first);
            unsigned seconds = 0;
            if (retry == response.headers.end() ||
                std::from_chars(retry->second.data(), retry->second.data() + retry->second.size(), seconds).ec !=
                    std::errc{} ||
                seconds == 0) {
                __builtin_trap();
            }
        }
    }

    void remember(const std::string& body) {
        const auto created = nlohmann::json::parse(body, nullptr, false);
        if (!created.is_object() || !created.value("codigo", nlohmann::json()).is_string() ||
            !created.value("admin_token", nlohmann::json()).is_string()) {
            __builtin_trap();
        }
        code = created["codigo"].get<std::string>();
        adminToken = created["admin_token"].get<std::string>();
    }
};

}  // namespace
}  // namespace quintarel::coordinator

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quintarel::coordinator::fuzzing::silenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quintarel::coordinator::Service service;
    quintarel::fuzzing::forEachStep(data, size, [&](std::span<const std::uint8_t> step) {
        service.request(std::string_view(reinterpret_cast<const char*>(step.data()), step.size()));
    });
    return 0;
}
