#pragma once

#include <filesystem>
#include <string_view>

namespace quintarel::gui {

// Where orvik-gui's start differs between systems. On Windows it is a window program: it gets no console
// of its own, and whoever opened it from the Start menu or Explorer sees no standard error, so a problem
// that stops it is also shown in a message box. On Linux it runs in the terminal or desktop session that
// started it, whose standard error shows the program's fatal line, and these do nothing more.

// For --headless: the standard streams that the program was not given (none redirected, as when typed
// in a console) come from the console of the program that started it, when that has one.
void useParentConsole();

// Tells the user that the window cannot start: an argument the program does not know, or settings
// missing or wrong (`file` is where they are read, `problem` the error of loadSettings). The caller writes
// its fatal line afterwards.
void showUnknownArgument(std::string_view argument);
void showSettingsProblem(const std::filesystem::path& file, std::string_view problem);

}  // namespace quintarel::gui
