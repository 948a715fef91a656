#pragma once

#include <string>

namespace quintarel::gui::windows {

// The message box's title and text when the web view cannot start because the WebView2 runtime (or the
// loader that finds it) is not there: what is missing and where to get it.
std::wstring runtimeMissingTitle();
std::wstring runtimeMissingText();

// The system's message box, with an error icon; it waits for the user.
void showMessageBox(const std::wstring& title, const std::wstring& text);

}  // namespace quintarel::gui::windows
