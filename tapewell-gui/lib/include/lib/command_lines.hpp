// The scriptable form of the page's commands, one JSON object per line, as
// tapewell-cli reads them on standard input and answers on standard output:
//
//   in:  {"command":"set_depth","args":{"depth":12},"id":7}
//   out: {"reply":"set_depth","id":7,"ok":true,"result":null}
//        {"reply":"connect","id":null,"ok":false,"error":"Symbol cannot be empty"}
//
// `args` may be left out (an empty object); `id` is optional, any JSON value,
// and comes back unchanged (null when absent). The arguments follow the
// page's rules exactly (decode_command). Pure: no I/O.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "result.hpp"

namespace tapewell::gui {

// Longest command line read; a longer one is refused whole.
inline constexpr std::size_t kMaxCommandLine = 64 * 1024;

struct CommandLine {
    std::string command;
    std::string args_json;  // the argument object's JSON text
    std::string id_json;    // "null" when the line has no id
};

// Decodes one line (without its line end). Errors name what is wrong:
// "not a JSON object", "`command` must be a text", "`args` must be an object".
Result<CommandLine> parse_command_line(std::string_view line);

// The reply line (without its line end) for `command` (null when the line
// could not be decoded) and its result: the result's JSON text, or the error.
std::string reply_line(std::string_view command, std::string_view id_json,
                       const Result<std::string>& result);

}  // namespace tapewell::gui
