#include "gui/platform/program_start.h"

#include "common/platform/windows/wide_text.h"
#include "gui/platform/windows/start_failure.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdint>

namespace quintarel::gui {

namespace {

// A standard handle that the program was not given: a window program started from a console, without
// redirection, has none.
bool lacks(DWORD which) {
    HANDLE handle = ::GetStdHandle(which);
    return handle == nullptr || handle == INVALID_HANDLE_VALUE || ::GetFileType(handle) == FILE_TYPE_UNKNOWN;
}

// The console's input or output as descriptor `fd`, which the C runtime's streams and StoppableInput use
// (text mode for output, as the runtime gives a console program).
void takeConsole(DWORD which, const wchar_t* device, int fd, int flags) {
    HANDLE console = ::CreateFileW(device, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
    if (console == INVALID_HANDLE_VALUE) {
        return;
    }
    const int opened = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(console), flags);
    if (opened < 0) {
        ::CloseHandle(console);
        return;
    }
    if (opened != fd) {
        ::_dup2(opened, fd);
        ::_close(opened);
    }
    ::SetStdHandle(which, reinterpret_cast<HANDLE>(::_get_osfhandle(fd)));
}

}  // namespace

void useParentConsole() {
    const bool input = lacks(STD_INPUT_HANDLE);
    const bool output = lacks(STD_OUTPUT_HANDLE);
    const bool error = lacks(STD_ERROR_HANDLE);
    // Pipes and files from the starter are kept; a program started from Explorer has no console to take.
    if (!(input || output || error) || !::AttachConsole(ATTACH_PARENT_PROCESS)) {
        return;
    }
    if (input) {
        takeConsole(STD_INPUT_HANDLE, L"CONIN$", 0, _O_RDONLY);
    }
    if (output) {
        takeConsole(STD_OUTPUT_HANDLE, L"CONOUT$", 1, _O_WRONLY | _O_TEXT);
    }
    if (error) {
        takeConsole(STD_ERROR_HANDLE, L"CONOUT$", 2, _O_WRONLY | _O_TEXT);
    }
}

void showUnknownArgument(std::string_view argument) {
    windows::showMessageBox(windows::unknownArgumentTitle(),
                            windows::unknownArgumentText(quintarel::windows::widen(argument)));
}

void showSettingsProblem(const std::filesystem::path& file, std::string_view problem) {
    windows::showMessageBox(windows::settingsProblemTitle(),
                            windows::settingsProblemText(file.wstring(), quintarel::windows::widen(problem)));
}

}  // namespace quintarel::gui
