#include "page/command_args.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

using namespace tapewell::gui;

TEST(CommandArgs, DecodesEveryCommand) {
    auto c = decode_command("connect", R"({"symbol":" aapl "})");
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(std::get<ConnectArgs>(*c).symbol, " aapl ");

    auto d = decode_command("set_depth", R"({"depth":12})");
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(std::get<SetDepthArgs>(*d).depth, 12u);

    auto big = decode_command("set_depth", R"({"depth":18446744073709551615})");
    ASSERT_TRUE(big.ok());
    EXPECT_EQ(std::get<SetDepthArgs>(*big).depth, 18446744073709551615ull);

    auto integral_float = decode_command("set_depth", R"({"depth":7.0})");
    ASSERT_TRUE(integral_float.ok());
    EXPECT_EQ(std::get<SetDepthArgs>(*integral_float).depth, 7u);

    auto aot = decode_command("set_always_on_top", R"({"enabled":true})");
    ASSERT_TRUE(aot.ok());
    EXPECT_TRUE(std::get<SetAlwaysOnTopArgs>(*aot).enabled);

    auto heatmap = decode_command("set_heatmap", R"({"enabled":false})");
    ASSERT_TRUE(heatmap.ok());
    EXPECT_FALSE(std::get<SetHeatmapArgs>(*heatmap).enabled);
    EXPECT_EQ(std::get<SetHeatmapArgs>(*heatmap).step_ms, std::nullopt);
    auto stepped = decode_command("set_heatmap", R"({"enabled":true,"step_ms":60000})");
    ASSERT_TRUE(stepped.ok());
    EXPECT_EQ(std::get<SetHeatmapArgs>(*stepped).step_ms, 60000u);
    auto layout = decode_command("set_layout", R"({"ladder_width":420,"tape_width":0})");
    ASSERT_TRUE(layout.ok());
    EXPECT_EQ(std::get<SetLayoutArgs>(*layout).ladder_width, 420u);
    EXPECT_EQ(std::get<SetLayoutArgs>(*layout).tape_width, 0u);
    auto coarse = decode_command("get_history", R"({"from_ms":0,"to_ms":1,"step_ms":10000.0})");
    ASSERT_TRUE(coarse.ok());
    EXPECT_EQ(std::get<GetHistoryArgs>(*coarse).step_ms, 10000u);
    auto range =
        decode_command("get_history", R"({"from_ms":-9223372036854775808,"to_ms":1.7e12})");
    ASSERT_TRUE(range.ok());
    EXPECT_EQ(std::get<GetHistoryArgs>(*range).from_ms, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(std::get<GetHistoryArgs>(*range).to_ms, 1'700'000'000'000);
    EXPECT_EQ(std::get<GetHistoryArgs>(*range).step_ms, 100u);
    auto endpoint =
        decode_command("set_connection", R"({"host":"127.0.0.1","port":4002,"client_id":-2})");
    ASSERT_TRUE(endpoint.ok());
    EXPECT_EQ(std::get<SetConnectionArgs>(*endpoint).host, "127.0.0.1");
    EXPECT_EQ(std::get<SetConnectionArgs>(*endpoint).port, 4002);
    EXPECT_EQ(std::get<SetConnectionArgs>(*endpoint).client_id, -2);
    auto group = decode_command("set_link_group", R"({"group":3})");
    ASSERT_TRUE(group.ok());
    EXPECT_EQ(std::get<SetLinkGroupArgs>(*group).group, 3);

    for (const char* args : {"", "{}", "null", R"({"extra":1})"}) {
        EXPECT_TRUE(std::holds_alternative<GetSettingsArgs>(*decode_command("get_settings", args)));
        EXPECT_TRUE(std::holds_alternative<GetStateArgs>(*decode_command("get_state", args)));
        EXPECT_TRUE(std::holds_alternative<DisconnectArgs>(*decode_command("disconnect", args)));
        EXPECT_TRUE(std::holds_alternative<CloseWindowArgs>(*decode_command("close_window", args)));
    }
}

TEST(CommandArgs, RefusesMalformedCalls) {
    struct Case {
        const char* name;
        const char* args;
        const char* error;
    };
    const Case cases[] = {
        {"conect", "{}",
         "unknown command `conect` (commands: connect, disconnect, set_depth, get_state, "
         "get_settings, set_connection, set_always_on_top, set_heatmap, get_history, "
         "add_alert, remove_alert, get_alerts, set_alert_delivery, close_window, set_link_group, "
         "set_layout)"},
        {"add_alert", "{}", "invalid args `rule` for command `add_alert`: missing required key"},
        {"add_alert", R"({"rule":{"kind":"large_print","min_size":-5}})",
         "invalid args `rule` for command `add_alert`: `min_size` must be a whole number of "
         "shares from 1 to 1000000000"},
        {"remove_alert", R"({"id":0})",
         "invalid args `id` for command `remove_alert`: expected an alert rule's id (an integer "
         "from 1)"},
        {"set_alert_delivery", R"({"notify":true,"sound":1,"muted":false})",
         "invalid args `sound` for command `set_alert_delivery`: expected a boolean"},
        {"set_link_group", R"({"group":8})",
         "invalid args `group` for command `set_link_group`: expected an integer from 0 to 7"},
        {"set_link_group", "{}",
         "invalid args `group` for command `set_link_group`: missing required key"},
        {"set_connection", R"({"port":7497,"client_id":1})",
         "invalid args `host` for command `set_connection`: missing required key"},
        {"set_connection", R"({"host":"127.0.0.1","port":0,"client_id":1})",
         "invalid args `port` for command `set_connection`: expected an integer from 1 to 65535"},
        {"set_connection", R"({"host":"127.0.0.1","port":65536,"client_id":1})",
         "invalid args `port` for command `set_connection`: expected an integer from 1 to 65535"},
        {"set_connection", R"({"host":"127.0.0.1","port":"7497","client_id":1})",
         "invalid args `port` for command `set_connection`: expected an integer from 1 to 65535"},
        {"set_connection", R"({"host":"127.0.0.1","port":7497,"client_id":2147483648})",
         "invalid args `client_id` for command `set_connection`: expected a 32-bit signed integer"},
        {"set_connection", R"({"host":"127.0.0.1","port":7497,"client_id":1.5})",
         "invalid args `client_id` for command `set_connection`: expected a 32-bit signed integer"},
        {"connect", "{}", "invalid args `symbol` for command `connect`: missing required key"},
        {"connect", R"({"symbol":5})",
         "invalid args `symbol` for command `connect`: expected a string"},
        {"connect", "", "invalid arguments for command `connect`: expected a JSON object"},
        {"connect", "[1]", "invalid arguments for command `connect`: expected a JSON object"},
        {"connect", "{bad", "invalid arguments for command `connect`: not valid JSON"},
        {"set_depth", R"({"depth":-1})",
         "invalid args `depth` for command `set_depth`: expected a non-negative integer"},
        {"set_depth", R"({"depth":7.5})",
         "invalid args `depth` for command `set_depth`: expected a non-negative integer"},
        {"set_depth", R"({"depth":"7"})",
         "invalid args `depth` for command `set_depth`: expected a non-negative integer"},
        {"set_depth", R"({"depth":1e30})",
         "invalid args `depth` for command `set_depth`: expected a non-negative integer"},
        {"set_depth", R"({"depth":null})",
         "invalid args `depth` for command `set_depth`: expected a non-negative integer"},
        {"set_always_on_top", R"({"enabled":1})",
         "invalid args `enabled` for command `set_always_on_top`: expected a boolean"},
        {"set_heatmap", "", "invalid arguments for command `set_heatmap`: expected a JSON object"},
        {"set_heatmap", R"({"enabled":"yes"})",
         "invalid args `enabled` for command `set_heatmap`: expected a boolean"},
        {"get_history", R"({"from_ms":1})",
         "invalid args `to_ms` for command `get_history`: missing required key"},
        {"get_history", R"({"from_ms":1.5,"to_ms":2})",
         "invalid args `from_ms` for command `get_history`: expected an integer (ms since the Unix "
         "epoch)"},
        {"get_history", R"({"from_ms":0,"to_ms":9223372036854775808})",
         "invalid args `to_ms` for command `get_history`: expected an integer (ms since the Unix "
         "epoch)"},
        {"get_state", "[]", "invalid arguments for command `get_state`: expected a JSON object"},
        {"get_history", R"({"from_ms":0,"to_ms":1,"step_ms":300})",
         "invalid args `step_ms` for command `get_history`: expected one of 100, 250, 500, 1000, "
         "2000, 5000, 10000, 30000, 60000 (ms per pixel column)"},
        {"set_layout", R"({"ladder_width":420})",
         "invalid args `tape_width` for command `set_layout`: missing required key"},
        {"set_layout", R"({"ladder_width":16385,"tape_width":0})",
         "invalid args `ladder_width` for command `set_layout`: expected an integer from 0 to "
         "16384"},
        {"set_heatmap", R"({"enabled":true,"step_ms":"1000"})",
         "invalid args `step_ms` for command `set_heatmap`: expected one of 100, 250, 500, 1000, "
         "2000, 5000, 10000, 30000, 60000 (ms per pixel column)"},
    };
    for (const auto& c : cases) {
        auto r = decode_command(c.name, c.args);
        ASSERT_FALSE(r.ok()) << c.name << " " << c.args;
        EXPECT_EQ(r.error().text, c.error);
    }
    // The JSON parser would stop at a NUL and take the text before it.
    auto nul = decode_command("connect", std::string_view("{\"symbol\":\"A\"}\0junk", 19));
    ASSERT_FALSE(nul.ok());
    EXPECT_EQ(nul.error().text, "invalid arguments for command `connect`: not valid JSON");
}
