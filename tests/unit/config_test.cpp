#include "core/config.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "support/values.hpp"

namespace tapewell {
namespace {

using test_support::lines_of;

using Argv = std::vector<std::string>;

struct Case {
    Argv argv;
    std::optional<Args> expected;  // nullopt: the parse must fail
};

Args with(void (*edit)(Args&)) {
    Args a;
    edit(a);
    return a;
}

std::string show(const Argv& argv) {
    std::string out;
    for (const auto& a : argv) {
        out += "[" + a + "] ";
    }
    return out;
}

TEST(Config, CommandLineTable) {
    constexpr auto kFail = std::nullopt;
    const std::vector<Case> cases = {
        {{}, Args{}},
        {{"MSFT"}, with([](Args& a) { a.symbol = "MSFT"; })},
        // Taken unchanged: no trimming, no case change.
        {{" msft "}, with([](Args& a) { a.symbol = " msft "; })},
        {{"--host", " Gw.Local "}, with([](Args& a) { a.host = " Gw.Local "; })},
        {{"--host=a=b"}, with([](Args& a) { a.host = "a=b"; })},
        {{"--port", "4002"}, with([](Args& a) { a.port = 4002; })},
        {{"--port=4002"}, with([](Args& a) { a.port = 4002; })},
        {{"--port", "0"}, with([](Args& a) { a.port = 0; })},
        {{"--port", "65535"}, with([](Args& a) { a.port = 65535; })},
        {{"--port", "010"}, with([](Args& a) { a.port = 10; })},  // decimal, not octal
        {{"--client-id=-5"}, with([](Args& a) { a.client_id = -5; })},
        {{"--client-id", "-5"}, with([](Args& a) { a.client_id = -5; })},
        {{"--client-id", "+7"}, with([](Args& a) { a.client_id = 7; })},
        {{"--client-id", "2147483647"}, with([](Args& a) { a.client_id = 2147483647; })},
        {{"--client-id", "-2147483648"},
         with([](Args& a) { a.client_id = std::numeric_limits<std::int32_t>::min(); })},
        {{"--ibkr-rows", "-3"}, with([](Args& a) { a.ibkr_rows = -3; })},
        {{"--depth", "0"}, with([](Args& a) { a.depth = 0; })},
        {{"--depth", "18446744073709551615"},
         with([](Args& a) { a.depth = std::numeric_limits<std::uint64_t>::max(); })},
        {{"--depth=12", "AAPL", "--host", "10.0.0.2", "--port", "7497", "--client-id", "3",
          "--ibkr-rows", "20"},
         Args{"AAPL", "10.0.0.2", 7497, 3, 20, 12, std::nullopt, std::nullopt}},
        {{"--", "-X"}, with([](Args& a) { a.symbol = "-X"; })},
        // An empty value after '=' is the value; the next argument is not taken.
        {{"--host=", "AAPL"}, with([](Args& a) {
             a.host = "";
             a.symbol = "AAPL";
         })},
        {{"--host="}, with([](Args& a) { a.host = ""; })},
        {{"--record", "s.dgrec", "AAPL"}, with([](Args& a) {
             a.record = "s.dgrec";
             a.symbol = "AAPL";
         })},
        {{"--replay=-x.dgrec"}, with([](Args& a) { a.replay = "-x.dgrec"; })},
        {{"--host", ""}, with([](Args& a) { a.host = ""; })},
        {{"AAPL", "--host=", "--port=4002"}, with([](Args& a) {
             a.symbol = "AAPL";
             a.host = "";
             a.port = 4002;
         })},
        // A value given as the next argument is taken whatever it looks like,
        // and is not split itself.
        {{"--host", "--port="}, with([](Args& a) { a.host = "--port="; })},
        // After "--" nothing is an option.
        {{"--", "--host="}, with([](Args& a) { a.symbol = "--host="; })},

        // Out of range.
        {{"--port", "65536"}, kFail},
        {{"--record="}, kFail},  // a recording needs a file name
        {{"--replay", ""}, kFail},
        {{"--port", "70000", "msft"}, kFail},
        {{"--client-id", "2147483648"}, kFail},
        {{"--client-id", "-2147483649"}, kFail},
        {{"--ibkr-rows", "99999999999"}, kFail},
        {{"--depth", "18446744073709551616"}, kFail},
        // Not plain decimal.
        {{"--port", "0x10"}, kFail},
        {{"--port", "1e3"}, kFail},
        {{"--port", "+1"}, kFail},
        {{"--port", "-1"}, kFail},
        {{"--port", "-0"}, kFail},
        {{"--port", " 1"}, kFail},
        {{"--port", "1 "}, kFail},
        {{"--port="}, kFail},
        {{"--port=", "7497"}, kFail},  // empty is not a number; 7497 is not its value
        {{"--depth=", "AAPL"}, kFail},
        {{"--host=", "--host=x"}, kFail},
        {{"--host=", "AAPL", "MSFT"}, kFail},
        {{"--port", "4002.0"}, kFail},
        {{"--depth", "-1"}, kFail},
        {{"--depth", "+1"}, kFail},
        {{"--client-id", "-"}, kFail},
        {{"--client-id", "+-5"}, kFail},
        {{"--client-id", "0b11"}, kFail},
        {{"--ibkr-rows", "ten"}, kFail},
        // Structure.
        {{"--port"}, kFail},
        {{"--port", "1", "--port", "2"}, kFail},
        {{"--port=1", "--port=1"}, kFail},
        {{"--host", "a", "--host", "b"}, kFail},
        {{"MSFT", "AAPL"}, kFail},
        {{"--unknown"}, kFail},
        {{"--Port", "1"}, kFail},
        {{"--po", "1"}, kFail},
        {{"-p", "1"}, kFail},
        {{"-h"}, kFail},
        {{"--help"}, kFail},
        {{"--help", "MSFT"}, kFail},
        {{"MSFT", "--version"}, kFail},
        {{"-V"}, kFail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(show(c.argv));
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const auto parsed = try_parse_args(c.argv);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(out, "");
        EXPECT_EQ(err, "");
        log::Capture logged(false);
        const CommandLine fallback = parse_args_or_defaults(c.argv);
        const auto lines = lines_of(logged.text());
        if (c.expected) {
            ASSERT_TRUE(parsed.ok()) << parsed.error().text;
            EXPECT_EQ(*parsed, *c.expected);
            EXPECT_EQ(fallback.args, *c.expected);
            EXPECT_EQ(fallback.ignored, std::nullopt);
            EXPECT_TRUE(lines.empty()) << logged.text();
        } else {
            ASSERT_FALSE(parsed.ok());
            // Any failure means the all-default record, valid values included,
            // and one warning that says why.
            EXPECT_EQ(fallback.args, Args{});
            EXPECT_EQ(fallback.ignored, parsed.error().text);
            ASSERT_EQ(lines.size(), 1u) << logged.text();
            const std::string warning =
                " WARN tapewell_gui: Ignored the command line: " + parsed.error().text;
            EXPECT_TRUE(lines[0].ends_with(warning)) << lines[0];
        }
    }
}

// The reason names what is wrong and nothing else: not the symbol after an
// unknown option, not the values that were fine.
TEST(Config, FailureTextNamesOnlyWhatIsWrong) {
    const std::vector<std::pair<Argv, std::string>> cases = {
        {{"--depht", "10", "AAPL"}, "unknown option --depht"},
        {{"AAPL", "--depht=10"}, "unknown option --depht"},
        {{"-p", "1", "AAPL"}, "unknown option -p"},
        {{"AAPL", "--port"}, "--port needs a value"},
        {{"--port", "1", "AAPL", "--port=2"}, "--port given twice"},
        {{"MSFT", "AAPL"}, "unexpected argument AAPL (one SYMBOL only)"},
        {{"MSFT", "--", "AAPL"}, "unexpected argument AAPL (one SYMBOL only)"},
        {{"AAPL", "--port", "70000"}, "--port: '70000' is not a decimal integer from 0 to 65535"},
        {{"--help", "AAPL"}, "--help: help requested"},
    };
    for (const auto& [argv, reason] : cases) {
        SCOPED_TRACE(show(argv));
        const auto parsed = try_parse_args(argv);
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error().text, reason);
    }
}

// Options that are not given keep the base's values (the settings file laid
// over the defaults); a failure gives the base whole, never a symbol.
TEST(Config, BaseFillsWhatTheCommandLineLeavesOut) {
    Args base;
    base.host = "127.0.0.1";
    base.port = 7497;
    base.client_id = 7;
    base.depth = 12;
    base.symbol = "NVDA";  // never taken from the base
    const auto parsed = try_parse_args({"AAPL", "--port", "4002"}, base);
    ASSERT_TRUE(parsed.ok()) << parsed.error().text;
    EXPECT_EQ(parsed->symbol, "AAPL");
    EXPECT_EQ(parsed->host, "127.0.0.1");
    EXPECT_EQ(parsed->port, 4002);
    EXPECT_EQ(parsed->client_id, 7);
    EXPECT_EQ(parsed->depth, 12u);
    EXPECT_EQ(try_parse_args({}, base)->symbol, std::nullopt);

    log::Capture logged(false);
    const CommandLine bad = parse_args_or_defaults({"AAPL", "--depht", "3"}, base);
    Args expected = base;
    expected.symbol.reset();
    EXPECT_EQ(bad.args, expected);
    EXPECT_EQ(bad.ignored, "unknown option --depht");
}

// The options a command line gave, each as its name without a value, in
// their order: what tapewell-cli --replay refuses and what the settings file
// may not fill in (lib/settings.hpp). Positionals and values are no options.
TEST(Config, NamesTheOptionsGivenInTheirOrder) {
    const struct {
        Argv argv;
        std::vector<std::string> given;
    } cases[] = {
        {{}, {}},
        {{"AAPL"}, {}},
        {{"--port", "1", "AAPL", "--host=", "--depth=3"}, {"--port", "--host", "--depth"}},
        {{"--host", "--port", "--client-id", "-1"}, {"--host", "--client-id"}},
        {{"--record", "r.dgr", "--", "--port"}, {"--record"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(show(c.argv));
        const auto parsed = parse_command_line(c.argv);
        ASSERT_TRUE(parsed.ok()) << parsed.error().text;
        EXPECT_EQ(parsed->given, c.given);
        EXPECT_EQ(parsed->args, *try_parse_args(c.argv));
    }
}

TEST(Config, DefaultsAreTheDocumentedOnes) {
    const Args a = parse_args_or_defaults({}).args;
    EXPECT_EQ(a.symbol, std::nullopt);
    EXPECT_EQ(a.host, kDefaultHost);
    EXPECT_EQ(a.port, 30401);
    EXPECT_EQ(a.client_id, 1100);
    EXPECT_EQ(a.ibkr_rows, 10);
    EXPECT_EQ(a.depth, 7u);
}

TEST(Config, FailureTextNamesTheOption) {
    const auto parsed = try_parse_args({"--port", "70000"});
    ASSERT_FALSE(parsed.ok());
    EXPECT_NE(parsed.error().text.find("--port"), std::string::npos) << parsed.error().text;
    EXPECT_NE(parsed.error().text.find("70000"), std::string::npos) << parsed.error().text;
}

TEST(Config, HelpTextCarriesNameDescriptionAndEveryOption) {
    const std::string help = args_help_text();
    for (const char* part :
         {"tapewell", "Level II market depth viewer", "SYMBOL",
          "Stock symbol (e.g. ABAT). Optional for GUI — prompts if omitted", "--host", "HOST",
          "IBKR host", "--port", "PORT", "IBKR port", "--client-id", "CLIENT_ID", "IBKR client ID",
          "--ibkr-rows", "IBKR_ROWS", "Number of depth rows to request from IBKR", "--depth",
          "DEPTH", "Initial display depth (runtime-adjustable with +/- keys)"}) {
        EXPECT_NE(help.find(part), std::string::npos) << part << "\n" << help;
    }
}

}  // namespace
}  // namespace tapewell
