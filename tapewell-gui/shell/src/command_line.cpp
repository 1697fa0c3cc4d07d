#include "shell/command_line.hpp"

#include <algorithm>

namespace tapewell::gui::shell {

bool take_automation_flag(std::vector<std::string>& arguments) {
    const auto options_end = std::find(arguments.begin(), arguments.end(), "--");
    const auto kept_end = std::remove(arguments.begin(), options_end, kAutomationFlag);
    const bool found = kept_end != options_end;
    arguments.erase(kept_end, options_end);
    return found;
}

}  // namespace tapewell::gui::shell
