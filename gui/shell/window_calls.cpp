#include "gui/shell/window_calls.h"

#include <algorithm>
#include <string>

namespace quintarel::gui {

using nlohmann::json;

bool isWindowMethod(std::string_view method) {
    return std::ranges::find(kWindowMethods, method) != kWindowMethods.end();
}

WindowCalls::WindowCalls(Notifier* notifier, Tray* tray, std::function<void()> closeWindow)
    : notifier_(notifier), tray_(tray), closeWindow_(std::move(closeWindow)) {}

Result<json> WindowCalls::call(std::string_view method, const json& args) {
    if (method == "PreguntarAlCerrar") {
        if (args.size() != 1 || !args[0].is_boolean()) {
            return fail("PreguntarAlCerrar espera un booleano");
        }
        askBeforeClose_ = args[0].get<bool>();
        // The page has answered a question it was asked, or changed its mind.
        asking_ = false;
        return json{{"ok", true}};
    }
    if (method == "CerrarVentana") {
        if (!args.empty()) {
            return fail("CerrarVentana no lleva argumentos");
        }
        closeWindow_();
        return json{{"ok", true}};
    }
    if (method == "Notificar") {
        if (args.size() != 2 || !args[0].is_string() || !args[1].is_string()) {
            return fail("Notificar espera un título y un texto");
        }
        if (notifier_ == nullptr) {
            return json{{"ok", false}};
        }
        notifier_->notify(args[0].get<std::string>(), args[1].get<std::string>());
        return json{{"ok", true}};
    }
    if (method == "MostrarBandeja") {
        if (args.size() != 1 || !args[0].is_string()) {
            return fail("MostrarBandeja espera un código");
        }
        if (tray_ == nullptr) {
            return json{{"ok", false}};
        }
        const std::string& code = args[0].get_ref<const std::string&>();
        if (code.empty()) {
            tray_->hide();
        } else {
            tray_->show(code);
        }
        return json{{"ok", true}};
    }
    return fail("método desconocido");
}

bool WindowCalls::allowClose(const std::function<void()>& askPage) {
    if (!askBeforeClose_ || asking_) {
        return true;
    }
    asking_ = true;
    askPage();
    return false;
}

void WindowCalls::documentStarted() {
    askBeforeClose_ = false;
    asking_ = false;
}

}  // namespace quintarel::gui
