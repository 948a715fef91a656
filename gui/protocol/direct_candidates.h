#pragma once

#include "gui/protocol/jugador.h"

#include <string>
#include <vector>

namespace quintarel::gui {

// Where the daemon may try to reach `peer` directly, from its record in the room state only: the
// address and port the relay saw its hellos come from, then the local addresses it stated (at most
// four), each one a peer may be tried at (isDirectCandidate, localAddress), without repeats. None
// when the peer does not take direct paths.
std::vector<std::string> directCandidates(const jugadorServidor& peer);

}  // namespace quintarel::gui
