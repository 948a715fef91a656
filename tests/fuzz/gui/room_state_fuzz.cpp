// The room state as a coordination server sends it: read, then every accessor the polling task uses,
// and the state written out as its debug line writes it.
#include "gui/protocol/room_state.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto estado = quintarel::gui::readRoomState(body);
    if (!estado) {
        return 0;
    }
    (void)quintarel::gui::bootIdOf(*estado);
    (void)quintarel::gui::changeCounterOf(*estado);
    (void)quintarel::gui::hostOf(*estado);
    (void)quintarel::gui::extraerClientes(*estado);
    (void)estado->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return 0;
}
