#include "gui/platform/windows/runtime_missing.h"

#include <windows.h>

namespace quintarel::gui::windows {

std::wstring runtimeMissingTitle() {
    return L"Quintarel: falta Microsoft Edge WebView2";
}

std::wstring runtimeMissingText() {
    return L"La ventana de Quintarel necesita el runtime de Microsoft Edge WebView2, que no está instalado "
           L"en este equipo (o falta el archivo WebView2Loader.dll junto a orvik-gui.exe).\n\n"
           L"Descarga el runtime gratuito de Microsoft en "
           L"https://developer.microsoft.com/microsoft-edge/webview2/ (\"Evergreen Bootstrapper\"), "
           L"instálalo y vuelve a abrir Quintarel. Si ya está instalado, reinstala Quintarel.";
}

void showMessageBox(const std::wstring& title, const std::wstring& text) {
    ::MessageBoxW(nullptr, text.c_str(), title.c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace quintarel::gui::windows
