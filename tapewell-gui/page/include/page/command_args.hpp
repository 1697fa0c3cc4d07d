// Strict decoding of the page's command calls: the command name and its JSON
// argument object. A call that does not decode is answered with the error
// text and no handler runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.hpp"
#include "publish/alert_rule.hpp"

namespace tapewell::gui {

struct ConnectArgs {
    std::string symbol;
};
struct DisconnectArgs {};
struct SetDepthArgs {
    std::uint64_t depth = 0;
};
struct GetStateArgs {};
struct SetAlwaysOnTopArgs {
    bool enabled = false;
};
struct CloseWindowArgs {};
struct SetHeatmapArgs {
    bool enabled = false;
    // The map's time step (ms per pixel column, one of kTimeSteps); none
    // keeps the step in use.
    std::optional<std::uint32_t> step_ms = std::nullopt;
};
struct GetHistoryArgs {
    std::int64_t from_ms = 0;
    std::int64_t to_ms = 0;
    std::uint32_t step_ms = 100;  // one of kTimeSteps; 100 when not given
};
struct GetSettingsArgs {};
struct SetLinkGroupArgs {
    std::int32_t group = 0;  // 0..7, 0: follow no group
};
// The widths of the ladder (beside the Map) and the tape after the user
// dragged a pane's border, kept in the settings; 0 gives a pane back to the
// page's own layout.
struct SetLayoutArgs {
    std::uint32_t ladder_width = 0;
    std::uint32_t tape_width = 0;
};
struct SetConnectionArgs {
    std::string host;
    std::uint16_t port = 0;
    std::int32_t client_id = 0;
};

struct AddAlertArgs {
    AlertRule rule;
};
struct RemoveAlertArgs {
    std::uint64_t id = 0;
};
struct GetAlertsArgs {};
struct SetAlertDeliveryArgs {
    bool notify = true;
    bool sound = true;
    bool muted = false;
};

using CommandCall =
    std::variant<ConnectArgs, DisconnectArgs, SetDepthArgs, GetStateArgs, SetAlwaysOnTopArgs,
                 CloseWindowArgs, SetHeatmapArgs, GetHistoryArgs, GetSettingsArgs,
                 SetConnectionArgs, AddAlertArgs, RemoveAlertArgs, GetAlertsArgs,
                 SetAlertDeliveryArgs, SetLinkGroupArgs, SetLayoutArgs>;

// Every command name decode_command knows, in the order the help lists them.
inline constexpr const char* kCommandNames[] = {
    "connect",        "disconnect",        "set_depth",          "get_state",    "get_settings",
    "set_connection", "set_always_on_top", "set_heatmap",        "get_history",  "add_alert",
    "remove_alert",   "get_alerts",        "set_alert_delivery", "close_window", "set_link_group",
    "set_layout"};

// Decodes one call. `args_json` is the argument object's JSON text; for the
// commands without arguments an empty text, null or any object is accepted.
// Keys other than the command's own are ignored. Errors:
//   unknown command            -> "unknown command `<name>` (commands: connect, ...)"
//   not a JSON object          -> "invalid arguments for command `<name>`: ..."
//   missing key / wrong type   -> "invalid args `<key>` for command `<name>`: ..."
// `depth` must be a non-negative integer that fits 64 bits (an integral
// float such as 7.0 counts as an integer; 7.5, -1, "7" do not). `from_ms` and
// `to_ms` must be integers that fit 64 bits signed (integral floats count).
// set_connection takes `host` (text, checked by check_host), `port` (an
// integer from 1 to 65535) and `client_id` (an integer in the signed 32-bit
// range); add_alert takes `rule`, an alert rule object (alert_json.hpp: its
// error names the rule's field, "invalid args `rule` for command
// `add_alert`: `min_size` must be ..."); remove_alert takes `id`, an integer
// from 1; set_alert_delivery takes the booleans `notify`, `sound` and
// `muted`; set_layout takes `ladder_width` and `tape_width` (integers from 0
// to 16384); the unknown-command error lists the known commands.
Result<CommandCall> decode_command(std::string_view name, std::string_view args_json);

}  // namespace tapewell::gui
