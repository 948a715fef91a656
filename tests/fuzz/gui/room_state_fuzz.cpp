// The room state as a coordination server sends it: read, then every accessor the polling task uses.
#include "gui/protocol/room_state.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto estado = quintarel::gui::leerEstadoSala(body);
    if (!estado) {
        return 0;
    }
    (void)quintarel::gui::bootIdDe(*estado);
    (void)quintarel::gui::cambiosDe(*estado);
    (void)quintarel::gui::hostDe(*estado);
    (void)quintarel::gui::extraerClientes(*estado);
    return 0;
}
