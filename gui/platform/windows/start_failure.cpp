#include "gui/platform/windows/start_failure.h"

#include <windows.h>

namespace quintarel::gui::windows {

std::wstring loaderMissingTitle() {
    return L"Quintarel: falta WebView2Loader.dll";
}

std::wstring loaderMissingText() {
    return L"La ventana de Quintarel necesita el archivo WebView2Loader.dll en la misma carpeta que "
           L"orvik-gui.exe, y no está ahí o no se puede cargar.\n\n"
           L"Siga el paso 4 de las instrucciones de instalación (LEEME.txt, en la carpeta del programa): "
           L"copie WebView2Loader.dll (la versión x64 del paquete oficial del SDK de WebView2 de Microsoft) "
           L"junto a orvik-gui.exe y vuelva a abrir Quintarel.";
}

std::wstring runtimeMissingTitle() {
    return L"Quintarel: falta Microsoft Edge WebView2";
}

std::wstring runtimeMissingText() {
    return L"La ventana de Quintarel necesita el runtime de Microsoft Edge WebView2, que no está instalado "
           L"en este equipo.\n\n"
           L"Descargue el runtime gratuito de Microsoft en "
           L"https://developer.microsoft.com/microsoft-edge/webview2/ (\"Evergreen Bootstrapper\"), "
           L"instálelo y vuelva a abrir Quintarel.";
}

std::wstring startFailedTitle() {
    return L"Quintarel: la ventana no se pudo abrir";
}

std::wstring startFailedText(std::wstring_view detail) {
    std::wstring text = L"La ventana de Quintarel no se pudo abrir: ";
    text += detail;
    text += L".\n\nVuelva a abrir Quintarel. Si vuelve a ocurrir, reinicie el equipo o reinstale el runtime de "
            L"Microsoft Edge WebView2 (https://developer.microsoft.com/microsoft-edge/webview2/).";
    return text;
}

void showMessageBox(const std::wstring& title, const std::wstring& text) {
    ::MessageBoxW(nullptr, text.c_str(), title.c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace quintarel::gui::windows
