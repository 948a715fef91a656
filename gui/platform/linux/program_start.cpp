#include "gui/platform/program_start.h"

namespace quintarel::gui {

// The program has the terminal or session that started it: its streams and its fatal line are all it
// needs.
void useParentConsole() {}

void showUnknownArgument(std::string_view) {}

void showSettingsProblem(const std::filesystem::path&, std::string_view) {}

}  // namespace quintarel::gui
