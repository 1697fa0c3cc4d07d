// Normalisation of a ticker symbol typed by the user or given on the command
// line: Unicode white space removed from both ends, then full Unicode
// upper-casing (ß becomes SS).
#pragma once

#include <string>
#include <string_view>

namespace tapewell::gui {

std::string trim_unicode_whitespace(std::string_view text);
std::string to_upper_unicode(std::string_view text);

// Trim, then upper-case.
std::string normalize_symbol(std::string_view text);

// Whether the text holds a control character (C0, DEL or C1) or is not valid
// UTF-8. Such a symbol would change the request frames sent to TWS.
bool has_control_or_invalid(std::string_view text);

}  // namespace tapewell::gui
