#pragma once

#include <string>
#include <string_view>

namespace quintarel::gui::windows {

// The message boxes of a window that cannot open, each a title and a text that says what to do:
// WebView2Loader.dll missing or unloadable beside orvik-gui.exe (the install notes say where it comes
// from), the WebView2 runtime missing (where to get it), or the web view failing to start for another
// reason (`detail` names the step and the error code).
std::wstring loaderMissingTitle();
std::wstring loaderMissingText();
std::wstring runtimeMissingTitle();
std::wstring runtimeMissingText();
std::wstring startFailedTitle();
std::wstring startFailedText(std::wstring_view detail);

// The system's message box, with an error icon; it waits for the user.
void showMessageBox(const std::wstring& title, const std::wstring& text);

}  // namespace quintarel::gui::windows
