#include "page/command_lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tapewell::gui;
using namespace std::string_literals;

namespace {

// What a CommandInput did with its input, in order: "reply <line>" or
// "run <command> <args> <id>".
std::vector<std::string> outcome(std::string_view input, std::size_t piece) {
    std::vector<std::string> seen;
    CommandInput in(
        [&seen](std::string line) { seen.push_back("reply " + line); },
        [&seen](CommandRequest line) {
            seen.push_back("run " + line.command + " " + line.args_json + " " + line.id_json);
        });
    for (std::size_t at = 0; at < input.size(); at += piece) in.feed(input.substr(at, piece));
    in.finish();
    return seen;
}

}  // namespace

TEST(CommandLines, CutsTheInputIntoLinesAndAnswersEachOnce) {
    const std::string too_long(kMaxCommandLine + 1, ' ');
    const std::string longest =
        R"({"command":"get_state","x":")" + std::string(kMaxCommandLine - 30, 'a') + "\"}";
    ASSERT_EQ(longest.size(), kMaxCommandLine);
    const std::string kNotObject =
        R"(reply {"reply":null,"id":null,"ok":false,"error":"not a JSON object"})";
    const std::string kTooLong =
        R"(reply {"reply":null,"id":null,"ok":false,"error":"command line too long"})";
    const struct {
        std::string input;
        std::vector<std::string> seen;
    } cases[] = {
        {"{\"command\":\"get_state\",\"id\":1}\n", {"run get_state {} 1"}},
        {"{\"command\":\"set_depth\",\"args\":{\"depth\":3}}\r\n",
         {"run set_depth {\"depth\":3} null"}},
        // Blank lines are skipped; a last line without its line end still counts.
        {"\n \t\n\r\n{\"command\":\"disconnect\"}", {"run disconnect {} null"}},
        // A NUL inside a line neither ends it nor joins it to the next one.
        {"{\"command\":\"get_state\"}\0x\n{\"command\":\"get_state\"}\n"s,
         {kNotObject, "run get_state {} null"}},
        {"not json\n", {kNotObject}},
        {"{\"command\":\"close_window\",\"id\":[2]}\n",
         {R"(reply {"reply":"close_window","id":[2],"ok":false,"error":"close_window needs a window; tapewell-cli has none"})"}},
        {"{\"command\":\"set_heatmap\",\"args\":{\"enabled\":true}}\n",
         {"run set_heatmap {\"enabled\":true} null"}},
        // An unknown command is answered with the commands there are.
        {"{\"command\":\"set_dpeth\",\"id\":3}\n",
         {R"x(reply {"reply":"set_dpeth","id":3,"ok":false,"error":"unknown command `set_dpeth` (tapewell-cli takes: connect, disconnect, set_depth, get_state, get_settings, set_connection, set_heatmap, get_history, add_alert, remove_alert, get_alerts, set_alert_delivery, set_link_group, set_layout)"})x"}},
        {too_long + "\n{\"command\":\"get_state\"}\n", {kTooLong, "run get_state {} null"}},
        {too_long, {kTooLong}},
        {longest + "\r\n", {"run get_state {} null"}},
    };
    for (const auto& c : cases) {
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
            EXPECT_EQ(outcome(c.input, piece), c.seen) << c.input.substr(0, 80) << " / " << piece;
        }
    }
}
