// The answers of "/crear" and "/unirse/", the masking of their tokens for the log (which writes the
// answer out again), and the host's record as the join reads it. The first byte picks the status among
// those that take different paths.
#include "gui/protocol/jugador.h"
#include "gui/protocol/replies.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    constexpr std::array<int, 4> kStatuses{200, 404, 500, 0};
    const int status = kStatuses[data[0] % kStatuses.size()];
    std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    (void)quintarel::gui::readCreateReply(status, body);
    if (auto unirse = quintarel::gui::readJoinReply(status, body)) {
        (void)quintarel::gui::normalizarJugador(unirse->host, "HOST");
    }
    (void)quintarel::gui::withTokensHidden(body);
    return 0;
}
