#pragma once

#include <string>
#include <string_view>

namespace quintarel::gui::windows {

// The message boxes of a window that cannot open, each a title and a text that says what to do:
// a WebView2Loader.dll beside orvik-gui.exe that cannot be loaded (the window needs none: delete or
// replace it), the WebView2 runtime missing (where to get it), or the web view failing to start for another
// reason (`detail` names the step and the error code).
std::wstring loaderUnusableTitle();
std::wstring loaderUnusableText();
std::wstring runtimeMissingTitle();
std::wstring runtimeMissingText();
std::wstring startFailedTitle();
std::wstring startFailedText(std::wstring_view detail);

// The message boxes of a program that stops before its window: an argument it does not know (`argument`),
// or settings missing or wrong, read from `file` (`problem` says which and how). The settings come with
// the installer, so the text sends the user back to it, and an administrator to the file.
std::wstring unknownArgumentTitle();
std::wstring unknownArgumentText(std::wstring_view argument);
std::wstring settingsProblemTitle();
std::wstring settingsProblemText(std::wstring_view file, std::wstring_view problem);

// The system's message box, with an error icon; it waits for the user.
void showMessageBox(const std::wstring& title, const std::wstring& text);

}  // namespace quintarel::gui::windows
