#include "gui/app/session_record.h"

#include "gui/app/platform/private_file.h"

#include <sodium.h>
#include <nlohmann/json.hpp>

#include <system_error>

namespace quintarel::gui {

namespace {

using nlohmann::json;

// The members in file order: each a text.
constexpr std::pair<const char*, std::string SessionRecord::*> kFields[] = {
    {"api_base", &SessionRecord::apiBase},
    {"codigo", &SessionRecord::code},
    {"rol", &SessionRecord::role},
    {"admin_token", &SessionRecord::adminToken},
    {"udp_token", &SessionRecord::udpToken},
    {"virtual_ip", &SessionRecord::virtualIP},
    {"nombre", &SessionRecord::name},
    {"pubkey", &SessionRecord::pubkey},
    {"relay_endpoint", &SessionRecord::relayEndpoint},
};

}  // namespace

Status SessionRecordFile::save(const SessionRecord& record) const {
    if (path_.empty()) {
        return {};
    }
    json out = json::object();
    for (const auto& [key, field] : kFields) {
        out[key] = record.*field;
    }
    std::string text = out.dump();
    Status written = platform::writePrivateFile(path_, text);
    sodium_memzero(text.data(), text.size());
    return written;
}

std::optional<SessionRecord> SessionRecordFile::load() const {
    if (path_.empty()) {
        return std::nullopt;
    }
    std::optional<std::string> text = platform::readPrivateFile(path_);
    if (!text) {
        return std::nullopt;
    }
    json in = json::parse(*text, nullptr, false);
    sodium_memzero(text->data(), text->size());
    if (!in.is_object()) {
        return std::nullopt;
    }
    SessionRecord record;
    for (const auto& [key, field] : kFields) {
        auto value = in.find(key);
        if (value == in.end() || !value->is_string()) {
            return std::nullopt;
        }
        record.*field = value->get<std::string>();
    }
    if ((record.role != "HOST" && record.role != "CLIENTE") || record.code.empty() || record.pubkey.empty()) {
        return std::nullopt;
    }
    return record;
}

void SessionRecordFile::remove() const {
    if (!path_.empty()) {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
}

}  // namespace quintarel::gui
