#include "gui/shell/page_assets.h"
#include "gui/shell/window_shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace quintarel::gui {

Status runWindowShell(BoundObject& app, const WindowOptions& options, std::span<const PageFile> page) {
    (void)app;
    (void)options;
    (void)page;
    if (!gtk_init_check(nullptr, nullptr)) {
        return fail("no se pudo abrir la pantalla");
    }
    return {};
}

Status runWindowShell(BoundObject& app, const WindowOptions& options) {
    return runWindowShell(app, options, builtInPage());
}

}  // namespace quintarel::gui
