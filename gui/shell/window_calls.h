#pragma once

#include "common/result.h"
#include "gui/shell/notifier.h"
#include "gui/shell/tray.h"

#include <nlohmann/json.hpp>

#include <array>
#include <functional>
#include <string_view>

namespace quintarel::gui {

// The calls the page makes of the window itself, not of the bound object. Each window answers them
// on its UI thread, at once.
//  - PreguntarAlCerrar(bool): whether a close of the window by the user asks the page first.
//  - CerrarVentana(): closes the window as the user's close would, without asking.
//  - Notificar(titulo, texto): a desktop notification.
//  - MostrarBandeja(codigo): the tray icon for the room `codigo`; an empty code takes it away.
inline constexpr std::array<std::string_view, 4> kWindowMethods = {"PreguntarAlCerrar", "CerrarVentana", "Notificar",
                                                                   "MostrarBandeja"};

// Sent to the page, with an empty object, when the user closes the window while it asks first.
inline constexpr std::string_view kCloseRequestedEvent = "ventana:cerrar";
// Sent to the page, with an empty object, when the user picks "Desconectar" in the tray icon's menu.
inline constexpr std::string_view kTrayLeaveEvent = "bandeja:desconectar";

bool isWindowMethod(std::string_view method);

class WindowCalls {
public:
    // `notifier` and `tray` may be null (none on this desktop); `closeWindow` closes the window without asking.
    WindowCalls(Notifier* notifier, Tray* tray, std::function<void()> closeWindow);

    // One of kWindowMethods with its arguments; an error for bad arguments.
    Result<nlohmann::json> call(std::string_view method, const nlohmann::json& args);

    // The user asked to close the window: true when it closes now; false when `askPage` was called
    // instead. A second close while the page has not answered goes ahead, so a page that cannot
    // answer never keeps the window open.
    bool allowClose(const std::function<void()>& askPage);

    // A new document has asked nothing yet.
    void documentStarted();

private:
    Notifier* notifier_;
    Tray* tray_;
    std::function<void()> closeWindow_;
    bool askBeforeClose_ = false;
    bool asking_ = false;
};

}  // namespace quintarel::gui
