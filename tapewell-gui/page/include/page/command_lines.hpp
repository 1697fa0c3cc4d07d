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
#include <functional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tapewell::gui {

// Longest command line read; a longer one is refused whole.
inline constexpr std::size_t kMaxCommandLine = 64 * 1024;

// One command as a line of standard input asks for it (not the program's
// own command line, which is core/config.hpp's CommandLine).
struct CommandRequest {
    std::string command;
    std::string args_json;  // the argument object's JSON text
    std::string id_json;    // "null" when the line has no id
};

// Decodes one line (without its line end). Errors name what is wrong:
// "not a JSON object", "`command` must be a text", "`args` must be an object".
Result<CommandRequest> parse_command_request(std::string_view line);

// The reply line (without its line end) for `command` (null when the line
// could not be decoded) and its result: the result's JSON text, or the error.
std::string reply_line(std::string_view command, std::string_view id_json,
                       const Result<std::string>& result);

// A stream of command lines, as tapewell-cli reads its standard input, cut
// into lines and answered. Lines end at '\n' (a '\r' before it is dropped);
// any other byte, NUL included, is part of the line; a last line without its
// line end counts once the input ends. A blank line (spaces and tabs only) is
// skipped. Every other line gets exactly one reply line: at once through
// `reply` when it is longer than kMaxCommandLine ("command line too long",
// refused whole; memory stays bounded by that length), does not decode, or
// names a window command (close_window, set_always_on_top: "<command> needs
// a window; tapewell-cli has none") or no command at all ("unknown command
// `x` (tapewell-cli takes: connect, ...)": the page's commands, command_args.hpp,
// less those two); otherwise through
// `run`, which starts
// the command and must answer it with reply_line() when it is done. Nothing
// in the input ends the stream. Not thread-safe: one reader feeds it.
class CommandInput {
  public:
    using ReplyFn = std::function<void(std::string line)>;
    using RunFn = std::function<void(CommandRequest line)>;

    CommandInput(ReplyFn reply, RunFn run);

    // The next bytes of the input, cut anywhere.
    void feed(std::string_view bytes);
    // The input has ended.
    void finish();

  private:
    void take_line();

    ReplyFn reply_;
    RunFn run_;
    std::string line_;
    bool too_long_ = false;
};

}  // namespace tapewell::gui
