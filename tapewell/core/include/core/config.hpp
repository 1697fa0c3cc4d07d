// Args: the parsed command line of the desktop program (and tapewell-cli).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace tapewell {

// The default TWS / IB Gateway host: the machine on the trading LAN that runs
// it. Override with --host.
inline constexpr const char* kDefaultHost = "192.168.1.50";

// The highest display group TWS has.
inline constexpr std::int32_t kMaxLinkGroup = 7;

struct Args {
    std::optional<std::string> symbol;  // first positional argument, unchanged
    std::string host = kDefaultHost;
    std::uint16_t port = 30401;
    std::int32_t client_id = 1100;
    std::int32_t ibkr_rows = 10;
    std::uint64_t depth = 7;
    // --record FILE: append the session's TWS messages to FILE (a recording,
    // docs/recording-format.md). Never empty when set.
    std::optional<std::string> record;
    // --replay FILE: tapewell-cli reads a recording instead of connecting.
    // Never empty when set.
    std::optional<std::string> replay;
    // --link-group N: the TWS display group (TWS's colour-linked windows)
    // the session follows, 1..kMaxLinkGroup; 0: none.
    std::int32_t link_group = 0;
    // Whether a symbol typed here also sets the linked group (the settings
    // file's [connection] link-lead; no option).
    bool link_lead = false;

    bool operator==(const Args&) const = default;
};

// Parses the arguments (without the program name). Long options only, value
// as the next argument or after '='; "--opt=" gives the empty value (the next
// argument is not taken), which is a valid host and an invalid number;
// decimal values in range; an option given twice, an unknown option, a
// surplus positional, -h/--help or --version is a failure. Never prints or
// logs anything. The error text names only what is wrong: "unknown option
// --depht", "--port needs a value", "--port given twice", "--port: '70000'
// is not a decimal integer from 0 to 65535", "unexpected argument MSFT (one
// SYMBOL only)".
//
// Options that are not given keep `base`'s values (the built-in defaults, or
// the defaults with the settings file laid over them); the symbol, --record
// and --replay come from the command line only.
Result<Args> try_parse_args(const std::vector<std::string>& arguments, const Args& base = Args{});

// A parsed command line: its values over a base, and the options it gave by
// name ("--port", without a value), each once, in the order given. With the
// names a caller can lay the command line over values of its own (the
// settings file: lib/settings.hpp) or refuse options (tapewell-cli --replay)
// without reading the arguments again.
struct ParsedArgs {
    Args args;
    std::vector<std::string> given;
    bool operator==(const ParsedArgs&) const = default;
};

// try_parse_args over the built-in defaults, with the options given.
Result<ParsedArgs> parse_command_line(const std::vector<std::string>& arguments);

// What the desktop program starts with: the parsed command line, or, when it
// does not parse, `defaults` (without a symbol, a recording or a replay, and
// no option given) and the parser's reason, which the window shows.
struct CommandLine : ParsedArgs {
    std::optional<std::string> ignored;  // why the command line was ignored
};

// The desktop program's rule: any failure gives `defaults` whole (no value of
// the bad command line is used) and one WARN line on the tapewell_gui logger,
// "Ignored the command line: <reason>"; no usage text. Works before
// log::install() too (the line then goes to the default sink).
CommandLine parse_args_or_defaults(const std::vector<std::string>& arguments,
                                   const Args& defaults = Args{});

// The parser's help text (command "tapewell", "Level II market depth viewer").
// The desktop program never prints it; tapewell-cli prints its own help.
std::string args_help_text();

}  // namespace tapewell
