// The settings file as a user may write it: its lines, then the validation of what they gave.
#include "gui/config/settings.h"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::istringstream input(std::string(reinterpret_cast<const char*>(data), size));
    quintarel::gui::Settings settings;
    if (quintarel::gui::readSettingsLines(input, "orvik-gui.conf", settings)) {
        (void)quintarel::gui::validateSettings(settings);
    }
    return 0;
}
