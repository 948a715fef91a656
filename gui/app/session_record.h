#pragma once

#include "common/result.h"

#include <filesystem>
#include <optional>
#include <string>

namespace quintarel::gui {

// What a session needs to go on after the program ended without leaving it (a crash, a kill): kept in
// the user's state folder for this user only, and removed when the session ends. It holds the room's
// tokens, never the private key: that stays in the daemon's tunnel, which outlives the program.
struct SessionRecord {
    std::string apiBase;
    std::string code;
    std::string role;        // "HOST" or "CLIENTE"
    std::string adminToken;  // the host's; empty for a client
    std::string udpToken;
    std::string virtualIP;
    std::string name;
    std::string pubkey;
    std::string relayEndpoint;
};

// The record's file: written whole, read back, removed. An empty path keeps nothing.
class SessionRecordFile {
public:
    explicit SessionRecordFile(std::filesystem::path path) : path_(std::move(path)) {}

    Status save(const SessionRecord& record) const;
    // None when there is no file or it does not read as a record.
    std::optional<SessionRecord> load() const;
    void remove() const;

private:
    std::filesystem::path path_;
};

}  // namespace quintarel::gui
