#include "coordinator/command_line.h"

namespace quintarel::coordinator {

Result<Endpoint> parseAddressPort(std::string_view text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) {
        return fail("se esperaba DIRECCIÓN:PUERTO: " + std::string(text));
    }
    std::string_view address = text.substr(0, colon);
    const std::string_view portText = text.substr(colon + 1);
    if (address.front() == '[') {
        if (address.size() < 3 || address.back() != ']') {
            return fail("dirección IPv6 mal cerrada: " + std::string(text));
        }
        address = address.substr(1, address.size() - 2);
    } else if (address.find(':') != std::string_view::npos) {
        return fail("una dirección IPv6 va entre corchetes: " + std::string(text));
    }
    const std::optional<std::uint16_t> port = parsePort(portText);
    if (!port) {
        return fail("puerto inválido: " + std::string(portText));
    }
    const std::optional<IpAddress> ip = parseIpAddress(address);
    if (!ip) {
        return fail("dirección no numérica: " + std::string(address));
    }
    return Endpoint{*ip, *port};
}

Result<CommandLine> parseCommandLine(std::span<const std::string_view> arguments) {
    CommandLine line;
    const bool backup = !arguments.empty() && arguments[0] == "backup";
    for (std::size_t i = backup ? 1 : 0; i < arguments.size(); ++i) {
        const std::string_view option = arguments[i];
        if (backup && option != "--store") {
            if (option.empty() || option.starts_with('-') || line.backupTo) {
                return fail("backup lleva solo --store y el fichero de destino: " + std::string(option));
            }
            line.backupTo = std::filesystem::path(option);
            continue;
        }
        if (option == "--help" || option == "-h") {
            line.help = true;
            continue;
        }
        if (option == "--reset-state") {
            line.resetState = true;
            continue;
        }
        if (option != "--http" && option != "--relay" && option != "--tls-cert" && option != "--tls-key" &&
            option != "--store" && option != "--relay-address") {
            return fail("opción desconocida: " + std::string(option));
        }
        if (i + 1 == arguments.size()) {
            return fail("falta el valor de " + std::string(option));
        }
        const std::string_view value = arguments[++i];
        if (option == "--http" || option == "--relay" || option == "--relay-address") {
            Result<Endpoint> endpoint = parseAddressPort(value);
            if (!endpoint) {
                return fail(std::string(option) + ": " + endpoint.error());
            }
            if (option == "--relay-address") {
                line.relayAddress = *endpoint;
            } else {
                (option == "--http" ? line.http : line.relay) = std::move(*endpoint);
            }
        } else if (option == "--store") {
            Result<StoreLocation> store = parseStoreLocation(value);
            if (!store) {
                return fail("--store: " + store.error());
            }
            line.store = std::move(*store);
        } else if (value.empty()) {
            return fail("falta el valor de " + std::string(option));
        } else {
            (option == "--tls-cert" ? line.tlsCert : line.tlsKey) = std::filesystem::path(value);
        }
    }
    if (backup && (!line.backupTo || line.store.kind != StoreLocation::Kind::Sqlite)) {
        return fail("backup necesita una base sqlite:FICHERO y el fichero de destino");
    }
    if (line.tlsCert.has_value() != line.tlsKey.has_value()) {
        return fail("--tls-cert y --tls-key van juntos");
    }
    return line;
}

}  // namespace quintarel::coordinator
