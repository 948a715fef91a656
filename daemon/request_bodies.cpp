#include "daemon/request_bodies.h"

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <sstream>
#include <utility>

namespace quintarel::daemon {
namespace {

using Json = nlohmann::json;

// Reads one JSON value from the start of `body`, leaving whatever follows it unread.
Result<Json> readFirstValue(std::string_view body) {
    std::istringstream stream{std::string(body)};
    Json value;
    try {
        stream >> value;
    } catch (const Json::exception& error) {
        return fail(error.what());
    }
    return value;
}

// Fills each field from its key; the body must be an object or null.
Status readTextFields(std::string_view body, std::initializer_list<std::pair<const char*, std::string*>> fields,
                      std::pair<const char*, std::vector<std::string>*> list = {nullptr, nullptr}) {
    auto value = readFirstValue(body);
    if (!value) {
        return fail(value.error());
    }
    if (value->is_null()) {
        return {};
    }
    if (!value->is_object()) {
        return fail("body is not an object");
    }
    if (auto found = list.first ? value->find(list.first) : value->end(); found != value->end() && !found->is_null()) {
        if (!found->is_array()) {
            return fail(std::string(list.first) + " is not a list");
        }
        for (const auto& item : *found) {
            if (!item.is_string()) {
                return fail(std::string(list.first) + " holds something other than text");
            }
            list.second->push_back(item.get<std::string>());
        }
    }
    for (const auto& [key, field] : fields) {
        auto found = value->find(key);
        if (found == value->end() || found->is_null()) {
            continue;
        }
        if (!found->is_string()) {
            return fail(std::string(key) + " is not a text");
        }
        *field = found->get<std::string>();
    }
    return {};
}

}  // namespace

Result<UpReq> parseUpReq(std::string_view body) {
    UpReq req;
    if (auto status = readTextFields(body, {{"virtual_ip", &req.VirtualIP},
                                            {"private_key", &req.PrivateKey},
                                            {"relay", &req.Relay},
                                            {"hello", &req.Hello}});
        !status) {
        return fail(status.error());
    }
    return req;
}

Result<PeerReq> parsePeerReq(std::string_view body) {
    PeerReq req;
    if (auto status = readTextFields(
            body, {{"public_key", &req.PublicKey}, {"endpoint", &req.Endpoint}, {"virtual_ip", &req.VirtualIP}},
            {"candidates", &req.Candidates});
        !status) {
        return fail(status.error());
    }
    return req;
}

Result<RemovePeerReq> parseRemovePeerReq(std::string_view body) {
    RemovePeerReq req;
    if (auto status = readTextFields(body, {{"public_key", &req.PublicKey}}); !status) {
        return fail(status.error());
    }
    return req;
}

}  // namespace quintarel::daemon
