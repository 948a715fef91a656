// Checks the settings file that a release is built with, as orvik-gui would read it but without the
// environment: `orvik-settings-check FILE` exits 0 when it is complete and valid, and otherwise writes
// what is wrong (never a value: the API key must not reach the build's log) and exits 1.
#include "gui/config/settings.h"

#include <cstdio>
#include <optional>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("uso: orvik-settings-check ARCHIVO\n", stderr);
        return 2;
    }
    const std::filesystem::path file = argv[1];
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) {
        std::fprintf(stderr, "%s: no existe\n", argv[1]);
        return 1;
    }
    auto settings = quintarel::gui::loadSettings(file, [](std::string_view) { return std::optional<std::string>(); });
    if (!settings) {
        std::fprintf(stderr, "%s\n", settings.error().c_str());
        return 1;
    }
    return 0;
}
