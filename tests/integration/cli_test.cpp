// tapewell-cli against the simulator, as a separate process: every line it
// prints is one JSON object, an event {"event", "payload"} whose payload has
// exactly the keys, in order, that the page expects, or the reply to a
// command read from its standard input; lines come out as they happen; it
// reconnects when TWS goes away and ends with a status that says why; it
// reads the window's settings file and keeps what its commands change there.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "integration/child_process.hpp"
#include "integration/test_support.hpp"

namespace {

using nlohmann::ordered_json;
using test_support::Process;
namespace sim = tapewell::sim;

// Whole output lines containing `part`.
std::size_t lines_with(const std::string& out, const std::string& part) {
    std::size_t n = 0;
    std::size_t line_start = 0;
    while (line_start < out.size()) {
        const auto end = out.find('\n', line_start);
        // A last line without its newline is not counted, as more of it may still arrive. For
        // "a\nab" and the part "a" the result is 1.
        if (end == std::string::npos) break;
        if (out.substr(line_start, end - line_start).find(part) != std::string::npos) ++n;
        line_start = end + 1;
    }
    return n;
}

std::vector<std::string> cli_args(std::uint16_t port) {
    return {DG_CLI_BIN, "AAPL", "--host", "127.0.0.1", "--port", std::to_string(port)};
}

// ordered_json keeps the keys in the order they were parsed, so comparing this list checks the
// order as well as the names. The default json type would sort them.
std::vector<std::string> keys(const ordered_json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
}

using Keys = std::vector<std::string>;

TEST(Cli, PrintsEventsAndRepliesAsJsonLinesWithThePagesKeysInOrder) {
    sim::SimOptions options;
    options.depth_rate = 2000;
    options.trade_rate = 200;
    test_support::Sim s(options);
    Process cli(cli_args(s.port));
    ASSERT_TRUE(cli.read_until(
        [](const std::string& out) { return lines_with(out, "\"depth-update\"") >= 3; }));
    // Commands on standard input, answered among the events.
    cli.write_line(R"({"command":"get_state","id":1})");
    cli.write_line(R"({"command":"set_depth","args":{"depth":3},"id":"two"})");
    cli.write_line(R"({"command":"set_always_on_top","args":{"enabled":true},"id":3})");
    cli.write_line(R"({"command":"set_depth","args":{"depth":-1},"id":4})");
    cli.write_line("not json");
    ASSERT_TRUE(
        cli.read_until([](const std::string& out) { return lines_with(out, "\"reply\"") >= 5; }));
    // TWS goes away: the session reconnects instead of ending.
    s.server.close_connection(1);
    ASSERT_TRUE(cli.read_until([](const std::string& out) {
        return lines_with(out, "\"state\":\"reconnecting\"") >= 1 &&
               lines_with(out, "\"state\":\"live\"") >= 2;
    }));
    cli.send_signal(SIGTERM);
    EXPECT_EQ(cli.wait_exit(), 0);

    const std::string& out = cli.out;
    std::vector<std::string> replies;
    std::uint64_t last_count = 0;
    std::size_t trades = 0;
    std::size_t line_start = 0;
    while (line_start < out.size()) {
        const auto end = out.find('\n', line_start);
        ASSERT_NE(end, std::string::npos) << "unterminated last line";
        const auto line = out.substr(line_start, end - line_start);
        line_start = end + 1;
        const auto j = ordered_json::parse(line, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << line;
        if (j.contains("reply")) {
            replies.push_back(line);
            continue;
        }
        ASSERT_EQ(keys(j), (Keys{"event", "payload"})) << line;
        const auto name = j["event"].get<std::string>();
        const auto& p = j["payload"];
        if (name == "company-info") {
            EXPECT_EQ(keys(p), (Keys{"long_name", "industry", "category", "time_zone"}));
        } else if (name == "connection-status") {
            EXPECT_EQ(keys(p), (Keys{"connected", "symbol", "ibkr_rows", "state", "reason",
                                     "attempt", "tape", "data_notice", "delayed", "endpoint"}));
        } else if (name == "trade-update") {
            // A back-filled print (the simulator's first ones) says so last.
            auto want = Keys{"time", "price", "size", "exchange", "side"};
            if (p.contains("backfill")) want.push_back("backfill");
            EXPECT_EQ(keys(p), want);
            ++trades;
        } else if (name == "depth-update") {
            EXPECT_EQ(keys(p), (Keys{"bids", "asks", "spread", "best_bid", "best_ask",
                                     "update_count", "pressure", "pressure_z", "cumulative_delta",
                                     "upticks", "downticks", "vol_delta"}));
            for (const auto* side : {&p["bids"], &p["asks"]}) {
                for (const auto& level : *side) {
                    EXPECT_EQ(keys(level), (Keys{"price", "total_size", "exchanges"}));
                    for (const auto& pair : level["exchanges"]) {
                        EXPECT_TRUE(pair.is_array() && pair.size() == 2 && pair[0].is_string() &&
                                    pair[1].is_number_integer());
                    }
                }
            }
            last_count = p["update_count"].get<std::uint64_t>();
        } else {
            ADD_FAILURE() << "unexpected event " << line;
        }
    }
    const std::string endpoint = R"("endpoint":"127.0.0.1:)" + std::to_string(s.port) + "\"";
    EXPECT_EQ(
        out.rfind(
            R"({"event":"connection-status","payload":{"connected":false,"symbol":"AAPL","ibkr_rows":10,"state":"connecting","reason":null,"attempt":0,"tape":null,"data_notice":null,"delayed":false,)" +
                endpoint + "}}",
            0),
        0u);
    EXPECT_NE(
        out.find(
            R"({"event":"connection-status","payload":{"connected":true,"symbol":"AAPL","ibkr_rows":10,"state":"live","reason":null,"attempt":0,"tape":null,"data_notice":null,"delayed":false,)" +
            endpoint + "}}"),
        std::string::npos);
    EXPECT_GT(trades, 0u);
    EXPECT_GT(last_count, 0u);
    // Each command runs on its own: replies come in any order, told apart by id.
    ASSERT_EQ(replies.size(), 5u);
    std::sort(replies.begin(), replies.end());
    EXPECT_EQ(
        replies[0].rfind(
            R"({"reply":"get_state","id":1,"ok":true,"result":{"symbol":"AAPL","connected":true,)",
            0),
        0u)
        << replies[0];
    EXPECT_EQ(
        replies[1],
        R"({"reply":"set_always_on_top","id":3,"ok":false,"error":"set_always_on_top needs a window; tapewell-cli has none"})");
    EXPECT_EQ(replies[2], R"({"reply":"set_depth","id":"two","ok":true,"result":null})");
    EXPECT_EQ(replies[3].rfind(
                  R"({"reply":"set_depth","id":4,"ok":false,"error":"invalid args `depth`)", 0),
              0u)
        << replies[3];
    EXPECT_EQ(replies[4], R"({"reply":null,"id":null,"ok":false,"error":"not a JSON object"})");
}

// The settings file gives what the command line leaves out; the command line
// wins where it says something; set_connection keeps the new endpoint in the
// file, set_depth the depth and the connect command its symbol, while the
// command line's values (its symbol included) are never written.
TEST(Cli, ReadsTheSettingsFileAndKeepsWhatItsCommandsChange) {
    sim::SimOptions options;
    options.scenarios.stall_depth = true;
    options.trade_rate = 0;
    test_support::Sim s(options);
    test_support::ConfigHome home;
    home.write_settings("# mine\n[connection]\nhost=127.0.0.1\nport=" + std::to_string(s.port) +
                        "\nclient-id=31\n[view]\ndepth=4\n[other]\nkept=yes\n");
    {
        Process cli({DG_CLI_BIN, "AAPL", "--client-id", "32"}, false, &home);
        ASSERT_TRUE(cli.read_until(
            [](const std::string& out) { return lines_with(out, "\"state\":\"live\"") >= 1; }));
        cli.write_line(R"({"command":"get_settings","id":1})");
        ASSERT_TRUE(cli.read_until(
            [](const std::string& out) { return lines_with(out, "\"reply\"") >= 1; }));
        EXPECT_EQ(lines_with(cli.out, R"({"reply":"get_settings","id":1,"ok":true,"result":{)"
                                      R"("host":"127.0.0.1","port":)" +
                                          std::to_string(s.port) +
                                          R"(,"client_id":32,"endpoint":"127.0.0.1:)" +
                                          std::to_string(s.port) +
                                          R"(","depth":4,"always_on_top":false,"symbol":null,)"),
                  1u)
            << cli.out;
        // A connect the user asks for keeps its symbol as the last one.
        cli.write_line(R"({"command":"connect","args":{"symbol":"msft"},"id":5})");
        ASSERT_TRUE(cli.read_until([](const std::string& out) {
            return lines_with(out, R"({"reply":"connect","id":5,"ok":true)") >= 1;
        })) << cli.out;
        // Nothing here reconnects (the depth stays within the rows): the
        // new endpoint only goes into the file.
        cli.write_line(R"({"command":"set_connection","args":{"host":"localhost","port":)" +
                       std::to_string(s.port) + R"(,"client_id":9},"id":2})");
        cli.write_line(
            R"({"command":"set_connection","args":{"host":"a b","port":4002,"client_id":9},"id":3})");
        cli.write_line(R"({"command":"set_depth","args":{"depth":6},"id":4})");
        ASSERT_TRUE(cli.read_until(
            [](const std::string& out) { return lines_with(out, "\"reply\"") >= 5; }));
        EXPECT_EQ(
            lines_with(
                cli.out,
                R"("id":3,"ok":false,"error":"the host cannot contain spaces or control characters"})"),
            1u)
            << cli.out;
        cli.send_signal(SIGTERM);
        EXPECT_EQ(cli.wait_exit(), 0);
    }
    const std::string saved = home.read_settings();
    const std::string port_line = "port=" + std::to_string(s.port);
    for (const char* part : {"# mine", "host=localhost", port_line.c_str(), "client-id=9",
                             "depth=6", "symbol=MSFT", "[other]", "kept=yes"}) {
        EXPECT_NE(saved.find(part), std::string::npos) << part << "\n" << saved;
    }
    for (const char* part : {"client-id=32", "AAPL"}) {
        EXPECT_EQ(saved.find(part), std::string::npos) << part << "\n" << saved;
    }
}

// A run that connects, changes the depth and ends: a settings file that
// cannot be used is the same afterwards, byte for byte, and said once to be
// left as it is; a usable one gains the depth and nothing of the command line
// (its symbol, host or port).
TEST(Cli, LeavesAnUnusableSettingsFileAsItIsAndWritesNoCommandLineValue) {
    sim::SimOptions options;
    options.scenarios.stall_depth = true;
    options.trade_rate = 0;
    test_support::Sim s(options);
    const struct {
        const char* name;
        std::string text;
        bool usable;
    } files[] = {
        {"not a key file", "this is = not [a key file\n", false},
        {"a bad port", "[connection]\nhost=127.0.0.1\nport=abc\n", false},
        {"a NUL byte", std::string("[view]\ndepth=7\0\n", 16), false},
        {"usable", "# mine\n[view]\ndepth=4\n", true},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        test_support::ConfigHome home;
        home.write_settings(f.text);
        Process cli(cli_args(s.port), true, &home);
        ASSERT_TRUE(cli.read_until([](const std::string& out) {
            return lines_with(out, "\"state\":\"live\"") >= 1;
        })) << cli.out;
        cli.write_line(R"({"command":"set_depth","args":{"depth":6},"id":1})");
        ASSERT_TRUE(cli.read_until(
            [](const std::string& out) { return lines_with(out, "\"reply\"") >= 1; }));
        cli.send_signal(SIGTERM);
        EXPECT_EQ(cli.wait_exit(), 0);
        const std::string saved = home.read_settings();
        if (!f.usable) {
            EXPECT_EQ(saved, f.text);
            EXPECT_EQ(std::distance(
                          std::filesystem::directory_iterator(home.settings_file().parent_path()),
                          std::filesystem::directory_iterator()),
                      1);
            EXPECT_EQ(lines_with(cli.out, "could not be used at start and is left as it is"), 1u)
                << cli.out;
            continue;
        }
        EXPECT_NE(saved.find("depth=6"), std::string::npos) << saved;
        for (const char* part : {"symbol", "AAPL", "host", "port", "4\n"}) {
            EXPECT_EQ(saved.find(part), std::string::npos) << part << "\n" << saved;
        }
    }
}

TEST(Cli, WritesEachLineAsItHappensAndIgnoresTheEndOfItsInput) {
    // A quiet book: a few hundred bytes of output, far less than a pipe's
    // buffer would gather before writing.
    sim::SimOptions options;
    // Together with a trade rate of 0 this keeps the output small, so a line held back in a buffer
    // would not be pushed out by later ones.
    options.scenarios.stall_depth = true;
    options.trade_rate = 0;
    test_support::Sim s(options);
    Process cli(cli_args(s.port));
    cli.close_input();  // as with < /dev/null: the session goes on
    ASSERT_TRUE(cli.read_until(
        [](const std::string& out) { return lines_with(out, "\"depth-update\"") >= 1; }));
    // The depth line was read after the input had been closed, and the end of the output has not
    // been seen.
    EXPECT_TRUE(cli.running());
    cli.send_signal(SIGINT);
    EXPECT_EQ(cli.wait_exit(), 0);
}

TEST(Cli, EndsWithStatusOneWhenTheConnectFailsOrTheDepthStreamIsRefused) {
    {
        std::uint16_t dead = 0;
        {
            test_support::Sim gone;
            // The port of a simulator that has already stopped, so the connect fails.
            dead = gone.port;
        }
        Process cli(cli_args(dead));
        EXPECT_EQ(cli.wait_exit(), 1);
    }
    {
        sim::SimOptions options;
        options.scenarios.depth_refused = 10092;
        test_support::Sim s(options);
        Process cli(cli_args(s.port));
        // No signal is sent: the program has to end by itself after the refusal.
        EXPECT_EQ(cli.wait_exit(), 1);
        EXPECT_EQ(lines_with(cli.out, "\"state\":\"disconnected\",\"reason\":\"TWS error 10092"),
                  1u)
            << cli.out;
        // A refusal is final and must not lead to a reconnect. wait_exit has read to the end, so
        // the whole output is searched.
        EXPECT_EQ(lines_with(cli.out, "\"state\":\"reconnecting\""), 0u);
    }
}

}  // namespace
