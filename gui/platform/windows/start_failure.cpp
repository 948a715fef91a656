#include "gui/platform/windows/start_failure.h"

#include <windows.h>

#include <initializer_list>

namespace quintarel::gui::windows {

namespace {

// A text with what the caller knows put between its fixed parts.
std::wstring joined(std::initializer_list<std::wstring_view> parts) {
    std::wstring text;
    for (std::wstring_view part : parts) {
        text += part;
    }
    return text;
}

}  // namespace

std::wstring loaderUnusableTitle() {
    return L"Quintarel: WebView2Loader.dll no se puede cargar";
}

std::wstring loaderUnusableText() {
    return L"Junto a orvik-gui.exe hay un archivo WebView2Loader.dll que no se puede cargar: está dañado "
           L"o no es la versión x64.\n\n"
           L"Quintarel no lo necesita: bórrelo, o sustitúyalo por la versión x64 del SDK de WebView2 de "
           L"Microsoft, como dice el paso 4 de las instrucciones de instalación (LEEME.txt, en la carpeta "
           L"del programa), y vuelva a abrir Quintarel.";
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
    return joined({L"La ventana de Quintarel no se pudo abrir: ", detail,
                   L".\n\nVuelva a abrir Quintarel. Si vuelve a ocurrir, reinicie el equipo o reinstale el runtime de "
                   L"Microsoft Edge WebView2 (https://developer.microsoft.com/microsoft-edge/webview2/)."});
}

std::wstring unknownArgumentTitle() {
    return L"Quintarel: argumento desconocido";
}

std::wstring unknownArgumentText(std::wstring_view argument) {
    return joined({L"orvik-gui.exe no conoce el argumento \"", argument,
                   L"\".\n\nAbra Quintarel desde el menú Inicio, sin argumentos. Desde una consola, "
                   L"\"orvik-gui.exe --headless\" lo usa sin ventana."});
}

std::wstring settingsProblemTitle() {
    return L"Quintarel: faltan ajustes";
}

std::wstring settingsProblemText(std::wstring_view file, std::wstring_view problem) {
    return joined({L"Quintarel no puede arrancar: sus ajustes están incompletos o no son válidos (", problem,
                   L").\n\nEl instalador de Quintarel trae los ajustes del servicio de coordinación. Vuelva a "
                   L"instalarlo con el instalador que le dieron, o pida los datos a quien administra el servicio."
                   L"\n\nUn administrador del equipo puede corregir el archivo ",
                   file, L" con el Bloc de notas abierto como administrador."});
}

void showMessageBox(const std::wstring& title, const std::wstring& text) {
    ::MessageBoxW(nullptr, text.c_str(), title.c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace quintarel::gui::windows
