// The programs' command line: a fuzzed list of arguments, mostly made of the
// real options, values at the edges of their ranges and the forms that are
// easy to get wrong ("--opt=", a value that looks like an option, "--"),
// through the window's own flag (take_automation_flag) and the parser
// (try_parse_args, parse_args_or_defaults). Besides not crashing or
// throwing, the outcome is the one a plain reading of the rules gives,
// worked out here argument by argument:
//   - an option takes its value after '=' (possibly empty) or else the next
//     argument, whatever it looks like, and never a value it was not given;
//   - port, client id, rows and depth are plain decimals in range (a sign
//     only for the signed ones), the recording paths are not empty;
//   - options not given keep the values the settings file laid over the
//     defaults; the symbol and the recording paths come from the command
//     line only;
//   - an option given twice, an unknown or short option, -h, --help,
//     --version, a second positional or a missing value is a failure, and
//     the window's rule then gives exactly those defaults, the reason and
//     one WARN line;
//   - "--automation" is the window's flag wherever it stands before "--",
//     and after "--" every argument is a positional;
//   - every argument longer than "-" that starts with '-' reads as an
//     option ("-5" and "---x" are unknown ones); "-" is a positional.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/log.hpp"
#include "fuzz/fuzz_support.hpp"
#include "shell/command_line.hpp"

namespace {

using fuzz_support::check;
using tapewell::Args;

std::string describe_argument(FuzzedDataProvider& in) {
    static constexpr const char* kOptions[] = {
        "--host",       "--port", "--client-id", "--ibkr-rows", "--depth", "--record",
        "--replay",     "--help", "--version",   "-h",          "--",      "-",
        "--automation", "--hos",  "-p",          "--Port",      "---port", "--=x"};
    static constexpr const char* kValues[] = {"4002",
                                              "0",
                                              "65535",
                                              "65536",
                                              "-5",
                                              "+7",
                                              "-0",
                                              "010",
                                              "0x10",
                                              "1e3",
                                              " 1",
                                              "",
                                              "AAPL",
                                              "-X",
                                              "2147483647",
                                              "-2147483648",
                                              "2147483648",
                                              "18446744073709551615",
                                              "18446744073709551616",
                                              "s.dgrec",
                                              "a=b",
                                              "--port=1"};
    switch (in.ConsumeIntegralInRange(0, 4)) {
        case 0:
            return in.PickValueInArray(kOptions);
        case 1:
            return std::string(in.PickValueInArray(kOptions)) + "=" + in.PickValueInArray(kValues);
        case 2:
            return in.PickValueInArray(kValues);
        case 3:
            return std::string(in.PickValueInArray(kOptions)) + "=";
        default: {
            // Any bytes but NUL, which no argument of a real command line holds.
            std::string any = in.ConsumeRandomLengthString(12);
            std::replace(any.begin(), any.end(), '\0', '\x01');
            return any;
        }
    }
}

bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A plain decimal in T's range: digits, a sign only when T is signed.
template <class T>
std::optional<T> decimal(std::string_view text) {
    bool negative = false;
    if (std::is_signed_v<T> && !text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (!all_digits(text)) return std::nullopt;
    // Digits as a magnitude in 128 bits (leading zeros stripped first).
    const std::size_t first = std::min(text.find_first_not_of('0'), text.size());
    if (text.size() - first > 30) return std::nullopt;
    unsigned __int128 magnitude = 0;
    for (const char c : text.substr(first))
        magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
    const __int128 value =
        negative ? -static_cast<__int128>(magnitude) : static_cast<__int128>(magnitude);
    if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max()) {
        return std::nullopt;
    }
    return static_cast<T>(value);
}

// The rules, read argument by argument over `base` (what the settings file
// gives); nothing for a failure.
std::optional<Args> expected(const std::vector<std::string>& arguments, const Args& base) {
    Args args = base;
    args.symbol.reset();  // these come from the command line only
    args.record.reset();
    args.replay.reset();
    std::set<std::string> given;
    bool operands = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        if (!operands && a == "--") {
            operands = true;
            continue;
        }
        // Anything longer than "-" that starts with '-' reads as an option.
        if (operands || a.size() < 2 || a[0] != '-') {
            if (args.symbol) return std::nullopt;  // a second positional
            args.symbol = a;
            continue;
        }
        if (!a.starts_with("--")) return std::nullopt;  // there are no short options
        const std::size_t eq = a.find('=');
        const std::string name = a.substr(0, eq);
        static const std::set<std::string> kTakesValue = {
            "--host",  "--port",   "--client-id", "--ibkr-rows",
            "--depth", "--record", "--replay",    "--link-group"};
        if (kTakesValue.count(name) == 0) return std::nullopt;  // unknown, help, version
        std::string value;
        if (eq != std::string::npos) {
            value = a.substr(eq + 1);
        } else if (i + 1 < arguments.size()) {
            value = arguments[++i];
        } else {
            return std::nullopt;  // no value
        }
        if (!given.insert(name).second) return std::nullopt;  // given twice
        if (name == "--host") {
            args.host = value;
        } else if (name == "--record" || name == "--replay") {
            if (value.empty()) return std::nullopt;
            (name == "--record" ? args.record : args.replay) = value;
        } else if (name == "--port") {
            const auto v = decimal<std::uint16_t>(value);
            if (!v) return std::nullopt;
            args.port = *v;
        } else if (name == "--depth") {
            const auto v = decimal<std::uint64_t>(value);
            if (!v) return std::nullopt;
            args.depth = *v;
        } else if (name == "--link-group") {
            const auto v = decimal<std::int32_t>(value);
            if (!v || *v < 0 || *v > 7) return std::nullopt;
            args.link_group = *v;
        } else {
            const auto v = decimal<std::int32_t>(value);
            if (!v) return std::nullopt;
            (name == "--client-id" ? args.client_id : args.ibkr_rows) = *v;
        }
    }
    return args;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static tapewell::log::Capture log_lines(false);
    log_lines.clear();

    FuzzedDataProvider in(data, size);
    std::vector<std::string> arguments;
    const int n = in.ConsumeIntegralInRange(0, 8);
    for (int i = 0; i < n; ++i) arguments.push_back(describe_argument(in));

    // The window's flag first, as its entry does.
    std::vector<std::string> rest = arguments;
    const bool automation = tapewell::gui::shell::take_automation_flag(rest);
    const auto end = std::find(arguments.begin(), arguments.end(), "--");
    std::vector<std::string> kept;
    for (auto it = arguments.begin(); it != arguments.end(); ++it) {
        if (it >= end || *it != tapewell::gui::shell::kAutomationFlag) kept.push_back(*it);
    }
    check(rest == kept && automation == (std::find(arguments.begin(), end,
                                                   tapewell::gui::shell::kAutomationFlag) != end));

    // What a settings file may have laid over the built-in defaults.
    Args base;
    if (in.ConsumeBool()) {
        base.host = "127.0.0.1";
        base.port = 4002;
        base.client_id = -3;
        base.ibkr_rows = 20;
        base.depth = 12;
        base.symbol = "MSFT";  // never taken from the base
        base.record = "base.dgrec";
    }

    const auto want = expected(rest, base);
    const auto parsed = tapewell::try_parse_args(rest, base);
    if (parsed.ok() != want.has_value() || (want && !(*parsed == *want))) {
        // The arguments of a finding, for its report.
        for (const auto& a : rest) {
            std::fprintf(stderr, "argument: [%s] (%zu bytes)\n", a.c_str(), a.size());
        }
        std::fprintf(stderr, "parser: %s; the rules: %s\n",
                     parsed.ok() ? "ok" : parsed.error().text.c_str(), want ? "ok" : "a failure");
    }
    check(parsed.ok() == want.has_value());
    if (parsed.ok()) check(*parsed == *want);
    if (!parsed.ok()) check(!parsed.error().text.empty());

    // The window's rule: the record, or exactly the defaults (without a
    // symbol or recording), the reason and one WARN.
    log_lines.clear();
    const tapewell::CommandLine used = tapewell::parse_args_or_defaults(rest, base);
    Args fallback = base;
    fallback.symbol.reset();
    fallback.record.reset();
    fallback.replay.reset();
    check(used.args == (want ? *want : fallback));
    check(used.ignored.has_value() == !want && (!used.ignored || !used.ignored->empty()));
    const std::string lines = log_lines.text();
    check(std::count(lines.begin(), lines.end(), '\n') == (want ? 0 : 1));
    fuzz_support::check_log_text(lines);
    return 0;
}
