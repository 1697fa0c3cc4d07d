#include "core/config.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <string_view>
#include <tuple>

#include "core/log.hpp"

namespace tapewell {
namespace {

constexpr const char* kDescription = "Level II market depth viewer";
constexpr const char* kName = "tapewell";

// Every option is read as text and converted here rather than by CLI11: its
// integer conversion accepts 0x.., 0o.., 0b.. and octal-looking leading
// zeros, and this command line takes plain decimal numbers only.
struct RawArgs {
    std::string symbol;
    std::string host;
    std::string port;
    std::string client_id;
    std::string ibkr_rows;
    std::string depth;
    std::string link_group;
    std::string record;
    std::string replay;
};

struct Options {
    CLI::Option* symbol = nullptr;
    CLI::Option* host = nullptr;
    CLI::Option* port = nullptr;
    CLI::Option* client_id = nullptr;
    CLI::Option* ibkr_rows = nullptr;
    CLI::Option* depth = nullptr;
    CLI::Option* link_group = nullptr;
    CLI::Option* record = nullptr;
    CLI::Option* replay = nullptr;
    CLI::Option* version = nullptr;
};

Options describe(CLI::App& app, RawArgs& raw) {
    Options o;
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    o.symbol = app.add_option("SYMBOL", raw.symbol,
                              "Stock symbol (e.g. ABAT). Optional for GUI — prompts if omitted")
                   ->type_name("");
    o.host = app.add_option("--host", raw.host, "IBKR host")->type_name("HOST");
    o.port = app.add_option("--port", raw.port, "IBKR port")->type_name("PORT");
    o.client_id =
        app.add_option("--client-id", raw.client_id, "IBKR client ID")->type_name("CLIENT_ID");
    o.ibkr_rows =
        app.add_option("--ibkr-rows", raw.ibkr_rows, "Number of depth rows to request from IBKR")
            ->type_name("IBKR_ROWS");
    o.depth = app.add_option("--depth", raw.depth,
                             "Initial display depth (runtime-adjustable with +/- keys)")
                  ->type_name("DEPTH");
    o.link_group =
        app.add_option("--link-group", raw.link_group,
                       "Follow this TWS display group (linked windows' colour, 1-7; 0: none)")
            ->type_name("N");
    o.record = app.add_option("--record", raw.record, "Record the session's TWS messages to FILE")
                   ->type_name("FILE");
    o.replay =
        app.add_option("--replay", raw.replay, "Read a recording instead of connecting to TWS")
            ->type_name("FILE");
    static const std::string kVersionHelp = "Print version information";
    o.version = app.add_flag("--version", kVersionHelp);
    return o;
}

bool is_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Plain decimal: optional sign for signed types only, then digits; nothing
// else (no spaces, no base prefixes, no exponent), and the value in range.
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
    std::string_view digits = text;
    if constexpr (std::is_signed_v<T>) {
        if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
            digits.remove_prefix(1);
        }
    }
    if (!is_digits(digits)) {
        return std::nullopt;
    }
    // from_chars takes '-' but not '+'.
    const std::string_view number = text.front() == '+' ? digits : text;
    T value{};
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec != std::errc() || end != number.data() + number.size()) {
        return std::nullopt;
    }
    return value;
}

template <class T>
Status convert(const CLI::Option* option, const std::string& text, const char* expected, T& out) {
    if (option->count() == 0) {
        return ok_status();
    }
    if (auto value = parse_decimal<T>(text)) {
        out = *value;
        return ok_status();
    }
    return Error{option->get_name() + ": '" + text + "' is not " + expected};
}

// CLI11 reads "--host=" (nothing after the '=') as "--host" alone and then
// takes the next argument as the value, so "--host= AAPL" would set the host
// to AAPL. Here an empty value after '=' is a value: such an argument is split
// into the option and an empty argument. Only arguments in option position
// are touched: not the value of an option written as "--opt value", nothing
// after "--", and only options that take a value.
std::vector<std::string> split_empty_values(const CLI::App& app,
                                            const std::vector<std::string>& arguments) {
    const auto takes_value = [&app](std::string_view name) {
        const CLI::Option* option = app.get_option_no_throw(std::string(name));
        return option != nullptr && option->get_items_expected_max() > 0;
    };
    std::vector<std::string> out;
    out.reserve(arguments.size() + 1);
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        out.push_back(argument);
        if (argument == "--") {
            out.insert(out.end(), arguments.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                       arguments.end());
            break;
        }
        if (!argument.starts_with("--")) {
            continue;
        }
        const std::size_t equals = argument.find('=');
        if (equals == std::string::npos) {
            if (takes_value(argument) && i + 1 < arguments.size()) {
                out.push_back(arguments[++i]);  // its value, whatever it looks like
            }
        } else if (equals + 1 == argument.size() &&
                   takes_value(std::string_view(argument).substr(0, equals))) {
            out.back().pop_back();
            out.emplace_back();
        }
    }
    return out;
}

// Checks the shape of the command line before CLI11 sees it, so that a
// failure names only what is wrong: CLI11 reports an unknown option together
// with whatever positional arguments it could not place ("--depht 10 AAPL"
// would blame AAPL and take 10 as the symbol). Walks the arguments as
// split_empty_values leaves them: an option that takes a value is followed by
// it (or carries it after '='); nothing after "--" is an option. Gives the
// names of the options, in their order.
Result<std::vector<std::string>> check_shape(const CLI::App& app,
                                             const std::vector<std::string>& arguments) {
    std::vector<std::string> seen;
    bool have_symbol = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--") {
            for (std::size_t j = i + 1; j < arguments.size(); ++j) {
                if (have_symbol)
                    return Error{"unexpected argument " + arguments[j] + " (one SYMBOL only)"};
                have_symbol = true;
            }
            break;
        }
        const bool option_like = argument.size() > 1 && argument.front() == '-';
        if (!option_like) {
            if (have_symbol) return Error{"unexpected argument " + argument + " (one SYMBOL only)"};
            have_symbol = true;
            continue;
        }
        const std::size_t equals = argument.find('=');
        const std::string name = argument.substr(0, equals);
        if (name == "-h" || name == "--help") return Error{name + ": help requested"};
        if (name == "--version") return Error{"--version: version requested"};
        const CLI::Option* option =
            name.starts_with("--") ? app.get_option_no_throw(name) : nullptr;
        if (option == nullptr) return Error{"unknown option " + name};
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
            return Error{name + " given twice"};
        }
        seen.push_back(name);
        if (option->get_items_expected_max() > 0 && equals == std::string::npos) {
            if (i + 1 == arguments.size()) return Error{name + " needs a value"};
            ++i;  // its value, whatever it looks like
        }
    }
    return seen;
}

// `args` without what only a command line chooses for its own run (the
// start symbol, --record, --replay): what a parse starts from.
Args without_run_choices(Args args) {
    args.symbol.reset();
    args.record.reset();
    args.replay.reset();
    return args;
}

Result<ParsedArgs> parse(const std::vector<std::string>& arguments, const Args& base) {
    CLI::App app{kDescription, kName};
    RawArgs raw;
    const Options o = describe(app, raw);

    const std::vector<std::string> split = split_empty_values(app, arguments);
    auto given = check_shape(app, split);
    if (!given) return std::move(given).error();
    // CLI11 wants the arguments in reverse order when given as a vector.
    std::vector<std::string> reversed(split.rbegin(), split.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        return Error{"--help: help requested"};
    } catch (const CLI::ParseError& e) {
        // Help requests land here too (CLI::CallForHelp). Nothing is printed:
        // that only happens through app.exit(), which is never called.
        return Error{e.get_name() + ": " + e.what()};
    }
    if (o.version->count() > 0) {
        return Error{"--version: version requested"};
    }

    Args args = without_run_choices(base);
    if (o.symbol->count() > 0) {
        args.symbol = raw.symbol;
    }
    if (o.host->count() > 0) {
        args.host = raw.host;
    }
    for (auto [option, raw_path, path] : {std::tuple{o.record, &raw.record, &args.record},
                                          std::tuple{o.replay, &raw.replay, &args.replay}}) {
        if (option->count() == 0) continue;
        if (raw_path->empty()) return Error{option->get_name() + ": a file name is required"};
        *path = *raw_path;
    }
    for (Status status :
         {convert(o.port, raw.port, "a decimal integer from 0 to 65535", args.port),
          convert(o.client_id, raw.client_id, "a decimal 32-bit signed integer", args.client_id),
          convert(o.ibkr_rows, raw.ibkr_rows, "a decimal 32-bit signed integer", args.ibkr_rows),
          convert(o.depth, raw.depth, "a decimal 64-bit unsigned integer", args.depth),
          convert(o.link_group, raw.link_group, "a group from 0 to 7", args.link_group)}) {
        if (!status) {
            return std::move(status).error();
        }
    }
    if (args.link_group < 0 || args.link_group > kMaxLinkGroup) {
        return Error{"--link-group: '" + raw.link_group + "' is not a group from 0 to 7"};
    }
    return ParsedArgs{std::move(args), std::move(given).value()};
}

}  // namespace

Result<Args> try_parse_args(const std::vector<std::string>& arguments, const Args& base) {
    auto parsed = parse(arguments, base);
    if (!parsed) return std::move(parsed).error();
    return std::move(parsed->args);
}

Result<ParsedArgs> parse_command_line(const std::vector<std::string>& arguments) {
    return parse(arguments, Args{});
}

CommandLine parse_args_or_defaults(const std::vector<std::string>& arguments,
                                   const Args& defaults) {
    auto parsed = parse(arguments, defaults);
    if (!parsed) {
        // The reason may quote the arguments; the logger escapes whatever
        // they hold.
        log::gui()->warn("Ignored the command line: {}", parsed.error().text);
        return CommandLine{{without_run_choices(defaults), {}}, std::move(parsed).error().text};
    }
    return CommandLine{std::move(parsed).value(), std::nullopt};
}

std::string args_help_text() {
    CLI::App app{kDescription, kName};
    RawArgs raw;
    describe(app, raw);
    return app.help();
}

}  // namespace tapewell
