#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quintarel::gui {

inline constexpr std::string_view kRelayPortSuffix = ":51820";

inline constexpr std::string_view kInvalidServer = "Servidor no válido";
inline constexpr std::string_view kSwitchDuringSession =
    "No se puede cambiar de servidor mientras estás conectado a una sala. Desconéctate primero.";
inline constexpr std::string_view kSwitchDuringOperation =
    "No se puede cambiar de servidor mientras se crea una sala o se entra en una. Espera a que termine.";

// The two coordination servers, identified by their server identifier: the primary server host (a DNS
// name) and the secondary server address (an IPv4 address).
struct ServerList {
    std::string primaryHost;
    std::string secondaryAddr;
};

// "https://" and the host: HTTPS on the default port, the service at the root.
std::string primaryBaseURL(std::string_view primaryHost);

// "http://", the address and ":8000".
std::string secondaryBaseURL(std::string_view secondaryAddr);

// The base URL of a server identifier, compared byte for byte with the two of the list; none when it
// is neither (the caller answers kInvalidServer).
std::optional<std::string> baseURLForServer(const ServerList& servers, std::string_view serverId);

}  // namespace quintarel::gui
