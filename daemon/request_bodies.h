#pragma once

#include "common/result.h"

#include <string>
#include <string_view>
#include <vector>

namespace quintarel::daemon {

// Body of "/up".
struct UpReq {
    std::string VirtualIP;   // "virtual_ip"
    std::string PrivateKey;  // "private_key"
    // Optional: the relay's numeric endpoint and the hello datagram that keeps this member's binding
    // there fresh from the tunnel's own port.
    std::string Relay;  // "relay"
    std::string Hello;  // "hello"
};

// Body of "/add_peer".
struct PeerReq {
    std::string PublicKey;  // "public_key"
    std::string Endpoint;   // "endpoint"
    std::string VirtualIP;  // "virtual_ip"
    // Optional: numeric endpoints where the peer may be reached without the relay.
    std::vector<std::string> Candidates;  // "candidates"
};

// Body of "/remove_peer".
struct RemovePeerReq {
    std::string PublicKey;  // "public_key"
};

// Each reads the first JSON value of the body and ignores what follows it. Unknown keys are ignored;
// a missing key, a null value or a null body leave the field empty. A number, boolean, object or
// array where a text belongs, anything but an array of texts where a list belongs, an empty body or
// broken JSON is an error.
Result<UpReq> parseUpReq(std::string_view body);
Result<PeerReq> parsePeerReq(std::string_view body);
Result<RemovePeerReq> parseRemovePeerReq(std::string_view body);

}  // namespace quintarel::daemon
