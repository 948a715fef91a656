#pragma once

#include <string>
#include <string_view>

namespace quintarel::gui {

// The payload of the hello datagram to the relay: "Quintarel_HELLO:%s:%s:%s:%s" with the room code,
// the role, the own public key and the UDP token; no terminator, no line end.
std::string helloDatagram(std::string_view codigo, std::string_view rol, std::string_view pubkey,
                          std::string_view udpToken);

}  // namespace quintarel::gui
