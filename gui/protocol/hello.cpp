#include "gui/protocol/hello.h"

namespace quintarel::gui {

std::string helloDatagram(std::string_view codigo, std::string_view rol, std::string_view pubkey,
                          std::string_view udpToken) {
    std::string payload = "Quintarel_HELLO:";
    payload += codigo;
    payload += ':';
    payload += rol;
    payload += ':';
    payload += pubkey;
    payload += ':';
    payload += udpToken;
    return payload;
}

}  // namespace quintarel::gui
