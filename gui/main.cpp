// orvik-gui: the desktop window with the page and the session client behind it, or, with --headless,
// the same session client over JSON lines on standard input and output.
#include "common/logger.h"
#include "gui/app/app.h"
#include "gui/config/settings.h"
#include "gui/platform/program_start.h"
#include "gui/shell/headless_shell.h"
#include "gui/shell/stoppable_input.h"
#include "gui/shell/window_shell.h"

#include <iostream>
#include <memory>
#include <optional>
#include <string_view>

namespace {

struct Options {
    bool headless = false;
    bool allowAutomation = false;  // only the window tests drive the window through WebDriver
    std::optional<std::string_view> unknown;
};

Options parseArguments(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--headless") {
            options.headless = true;
        } else if (arg == "--allow-automation") {
            options.allowAutomation = true;
        } else if (!options.unknown) {
            options.unknown = arg;
        }
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quintarel::gui;
    Options options = parseArguments(argc, argv);
    // Before the input reader, which reads the standard input that this may give.
    if (options.headless) {
        useParentConsole();
    }
    // Message boxes only for the window: a headless run belongs to a console or another program.
    if (options.unknown) {
        if (!options.headless) {
            showUnknownArgument(*options.unknown);
        }
        quintarel::fatalf("[!] Argumento desconocido: {} (uso: orvik-gui [--headless])", *options.unknown);
    }
    // Made before any thread starts, so that a stop signal reaches only the input reader.
    std::unique_ptr<StoppableInput> input = options.headless ? std::make_unique<StoppableInput>(0) : nullptr;

    const auto settingsFile = defaultSettingsPath();
    auto settings = loadSettings(settingsFile);
    if (!settings) {
        if (!options.headless) {
            showSettingsProblem(settingsFile, settings.error());
        }
        quintarel::fatalf("[!] Configuración incompleta: {}", settings.error());
    }
    WindowOptions window{.title = "Quintarel",
                         .width = 1500,
                         .height = 725,
                         .red = 15,
                         .green = 15,
                         .blue = 20,
                         .alpha = 1,
                         .primaryServer = settings->primaryHost,
                         .secondaryServer = settings->secondaryAddr,
                         .allowAutomation = options.allowAutomation};
    App app(AppDependencies::production(std::move(*settings)));

    if (options.headless) {
        runHeadlessShell(app, [&input] { return input->next(); }, std::cout);
        return 0;
    }
#ifdef QUINTAREL_WITH_WINDOW
    if (auto shown = runWindowShell(app, window); !shown) {
        quintarel::fatalf("[!] No se pudo iniciar la ventana: {}", shown.error());
    }
    return 0;
#else
    (void)window;
    quintarel::fatal("[!] No se pudo iniciar la ventana: programa compilado sin ventana; usa --headless");
#endif
}
