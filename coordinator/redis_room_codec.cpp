/*
 * Turns rooms, relay bindings and index entries into JSON texts and back. Bindings, the last read
 * and the change counter stay out of the membership text; decodeRoom receives them separately and
 * joins them again, finding a member's binding by its public key. A text that does not parse or
 * lacks a required key throws inside the JSON library, and decodeRoom and decodeIndex turn that
 * into a failed Result. One unreadable member therefore fails its whole room.
 */
#include "coordinator/redis_room_codec.h"

#include "common/encoding.h"
#include "coordinator/command_line.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace quintarel::coordinator {

namespace {

using nlohmann::json;

// "direct" and "local_addresses" only for a member that takes direct paths, so that what an older
// instance wrote reads the same.
json encodeMember(const StoredMember& member) {
    // The relay endpoint and the last-seen time are left out, so hearing from a member does not
    // alter the membership text. The write script compares that text to recognise a repeated
    // change, and the JSON library keeps object keys sorted, so equal members give equal text.
    json encoded{{"pubkey", member.pubkey},      {"nombre", member.nombre},
                 {"endpoint", member.endpoint},  {"endpoint_local", member.endpointLocal},
                 {"public_ip", member.publicIp}, {"source", member.source},
                 {"octet", member.lastOctet},    {"udp", toHex(member.udpTokenHash)}};
    if (member.direct) {
        encoded["direct"] = true;
        encoded["local_addresses"] = member.localAddresses;
    }
    return encoded;
}

// Leaves `hash` untouched when it returns false: for a value that is not a string, is not hex, or
// has the wrong length.
bool readHash(const json& text, TokenHash& hash) {
    if (!text.is_string()) {
        return false;
    }
    const std::optional<Bytes> bytes = fromHex(text.get<std::string>());
    // The length must match exactly, because the copy below writes into an array of fixed size.
    if (!bytes || bytes->size() != hash.size()) {
        return false;
    }
    std::ranges::copy(*bytes, hash.begin());
    return true;
}

// Has no handler of its own for JSON exceptions, also those from a binding's text; it relies on
// the one in decodeRoom.
Result<StoredMember> decodeMember(const json& object, const std::map<std::string, std::string, std::less<>>& bindings) {
    StoredMember member{.pubkey = object.at("pubkey").get<std::string>(),
                        .nombre = object.at("nombre").get<std::string>(),
                        .endpoint = object.at("endpoint").get<std::string>(),
                        .endpointLocal = object.at("endpoint_local").get<std::string>(),
                        .publicIp = object.at("public_ip").get<std::string>(),
                        .direct = false,
                        .localAddresses = {},
                        .source = object.at("source").get<std::string>(),
                        .lastOctet = object.at("octet").get<std::uint8_t>(),
                        .udpTokenHash = {},
                        .relayEndpoint = std::nullopt,
                        .lastSeen = {}};
    if (!readHash(object.at("udp"), member.udpTokenHash)) {
        return fail("hash de token inválido de " + member.pubkey);
    }
    // An absent "direct" reads as false. When it is true, "local_addresses" becomes required and
    // its absence throws.
    member.direct = object.value("direct", false);
    if (member.direct) {
        member.localAddresses = object.at("local_addresses").get<std::vector<std::string>>();
    }
    // A member without a binding keeps the epoch as its last-seen time and no relay endpoint, so
    // whatever binding is heard later counts as newer.
    if (auto binding = bindings.find(member.pubkey); binding != bindings.end()) {
        const json bound = json::parse(binding->second);
        member.lastSeen = fromUnixMilliseconds(bound.at("s").get<std::int64_t>());
        // encodeBinding writes an empty "e" for a member without a relay endpoint; it is skipped
        // here, since it would not parse as an address and would fail the room.
        if (const std::string endpoint = bound.at("e").get<std::string>(); !endpoint.empty()) {
            Result<Endpoint> parsed = parseAddressPort(endpoint);
            if (!parsed) {
                return fail(parsed.error());
            }
            member.relayEndpoint = *parsed;
        }
    }
    return member;
}

}  // namespace

// Drops what is below a millisecond, so a time that went through Redis can come back slightly
// earlier than it was: 1234.9 ms returns as 1234 ms.
std::int64_t unixMilliseconds(std::chrono::system_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

std::chrono::system_clock::time_point fromUnixMilliseconds(std::int64_t milliseconds) {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(milliseconds));
}

// The room's code is not in the text because it is already part of the Redis key; decodeRoom gets
// it as an argument.
std::string encodeMembership(const StoredRoom& room) {
    json clients = json::array();
    for (const StoredMember& client : room.clients) {
        clients.push_back(encodeMember(client));
    }
    return json{{"admin", toHex(room.adminTokenHash)},
                {"created", unixMilliseconds(room.created)},
                {"host", encodeMember(room.host)},
                {"relay", room.relay},
                {"clients", std::move(clients)}}
        .dump();
}

// "k" tells the write script which hash field to use; the script stores just "e" and "s" under it,
// which is what decodeMember reads.
std::string encodeBinding(const StoredMember& member) {
    return json{{"k", member.pubkey},
                {"e", member.relayEndpoint ? formatEndpoint(*member.relayEndpoint) : std::string()},
                {"s", unixMilliseconds(member.lastSeen)}}
        .dump();
}

// The same text goes into the room's index hash and into the change stream, so decodeIndex serves
// both readers.
std::string encodeIndex(const StoredIndex& entry) {
    return json{{"index", entry.index},
                {"sender", entry.expectedSender},
                {"owner", entry.owner},
                {"recorded", unixMilliseconds(entry.recorded)},
                {"expires", unixMilliseconds(entry.expires)}}
        .dump();
}

// Index 7 with sender "abc" gives "7/abc". A later entry for the same pair lands on the same field
// and replaces the earlier one.
std::string indexField(const StoredIndex& entry) {
    return std::to_string(entry.index) + "/" + entry.expectedSender;
}

Result<StoredRoom> decodeRoom(std::string_view code, std::string_view membership,
                              const std::map<std::string, std::string, std::less<>>& bindings,
                              std::uint64_t changeCounter, std::int64_t lastReadMs) {
    try {
        const json document = json::parse(membership);
        // "relay" may be absent and then reads as empty; "created" may not.
        StoredRoom room{.code = std::string(code),
                        .adminTokenHash = {},
                        .created = fromUnixMilliseconds(document.at("created").get<std::int64_t>()),
                        .changeCounter = changeCounter,
                        .host = {},
                        .clients = {},
                        .relay = document.value("relay", std::string()),
                        .lastRead = fromUnixMilliseconds(lastReadMs)};
        if (!readHash(document.at("admin"), room.adminTokenHash)) {
            return fail("hash de token inválido en la sala " + room.code);
        }
        Result<StoredMember> host = decodeMember(document.at("host"), bindings);
        if (!host) {
            return fail("sala " + room.code + ": " + host.error());
        }
        room.host = std::move(*host);
        for (const json& object : document.at("clients")) {
            Result<StoredMember> client = decodeMember(object, bindings);
            if (!client) {
                return fail("sala " + room.code + ": " + client.error());
            }
            room.clients.push_back(std::move(*client));
        }
        return room;
    } catch (const json::exception& error) {
        // Also reached by exceptions from decodeMember, for the host, a client or a binding.
        return fail("sala " + std::string(code) + " ilegible: " + error.what());
    }
}

// The caller decides what an unreadable entry costs: a full load fails on it, while the stream
// follower passes over it.
Result<StoredIndex> decodeIndex(std::string_view text) {
    try {
        const json document = json::parse(text);
        return StoredIndex{.index = document.at("index").get<std::uint32_t>(),
                           .expectedSender = document.at("sender").get<std::string>(),
                           .owner = document.at("owner").get<std::string>(),
                           .recorded = fromUnixMilliseconds(document.at("recorded").get<std::int64_t>()),
                           .expires = fromUnixMilliseconds(document.at("expires").get<std::int64_t>())};
    } catch (const json::exception& error) {
        return fail(std::string("entrada de índice ilegible: ") + error.what());
    }
}

}  // namespace quintarel::coordinator
