// The shell's own command-line flag, handled before the program's options.
#pragma once

#include <string>
#include <vector>

namespace tapewell::gui::shell {

// The flag WebDriver test harnesses pass so that the program allows itself to
// be driven through WebKit automation. Without it automation stays off.
inline constexpr const char* kAutomationFlag = "--automation";

// Removes every argument that is exactly kAutomationFlag from `arguments`
// (without the program name) and reports whether there was one. Arguments
// after a "--" terminator are operands and are left alone.
bool take_automation_flag(std::vector<std::string>& arguments);

}  // namespace tapewell::gui::shell
