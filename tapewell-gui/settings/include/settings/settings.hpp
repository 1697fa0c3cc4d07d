// The user's settings: where the next connect goes and how the window starts,
// as the settings file keeps them (settings_file.hpp) and the settings
// commands change them. Plain values and their rules; no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/result.hpp"

namespace tapewell::gui {

// Where a connect goes: TWS or IB Gateway's API socket and the client id.
struct ConnectionSettings {
    std::string host;
    std::uint16_t port = 0;
    std::int32_t client_id = 0;
    bool operator==(const ConnectionSettings&) const = default;
};

// How the window starts.
struct ViewSettings {
    std::uint64_t depth = 0;                   // display depth, 1 .. kMaxSavedDepth
    bool always_on_top = false;                // the window's AOT switch
    std::optional<std::string> symbol;         // the last symbol connected to, normalised
    bool heatmap = false;                      // the page's Map switch
    std::uint32_t heatmap_time_step_ms = 100;  // the Map's ms per pixel column (kTimeSteps)
    bool local_time = false;                   // the Map's times in local time, not the exchange's
    // How far before the connect the trades are paged back (historical
    // ticks), in minutes; 0: only the prints the tick-by-tick request brings.
    std::uint32_t backfill_minutes = 30;  // 0 .. kMaxBackfillMinutes
    bool operator==(const ViewSettings&) const = default;
};

// The alert rules and how a firing reaches the trader. `rules` are the
// rules' JSON texts as the file holds them (the settings keep text: the
// rules' meaning and checks are page/alert_json.hpp's), in the order of the
// keys rule1, rule2, ...; a text the program could not use stays as written.
struct AlertSettings {
    std::vector<std::string> rules;
    bool notify = true;  // a desktop notification per alert
    bool sound = true;   // a sound per alert
    bool muted = false;  // neither, nor the banner's sound, until unmuted
    bool operator==(const AlertSettings&) const = default;
};

// The most alert rules the file holds (rule1 .. rule200).
inline constexpr std::size_t kMaxSavedAlertRules = 200;

// Following TWS's linked windows: the display group (1..kMaxLinkGroup, 0:
// none) and whether a symbol typed here sets the group too. Kept in the
// file's [connection] group as link-group and link-lead.
struct LinkSettings {
    std::int32_t group = 0;
    bool lead = false;
    bool operator==(const LinkSettings&) const = default;
};

// The window's size and the widths of its panes as the user left them. 0 is
// "not chosen": the window opens at its built-in size (1100 x 600) and the
// page lays its panes out on its own, as at a first start.
struct WindowSettings {
    std::uint32_t width = 0;   // the inner size when not maximised, kMinWindowWidth ..
    std::uint32_t height = 0;  // kMinWindowHeight .. (both set or both 0)
    bool maximized = false;
    std::uint32_t ladder_width = 0;  // the ladder's width while the Map is on (px)
    std::uint32_t tape_width = 0;    // the tape's width (px)
    bool operator==(const WindowSettings&) const = default;
};

struct Settings {
    ConnectionSettings connection;
    ViewSettings view;
    AlertSettings alerts;
    LinkSettings link;
    WindowSettings window;
    bool operator==(const Settings&) const = default;
};

// The deepest display depth kept in the file: the page's slider ends there.
// A deeper depth (tapewell-cli's set_depth) is kept as this.
inline constexpr std::uint64_t kMaxSavedDepth = 50;

// The range of the window's kept sizes and pane widths (logical pixels): the
// window's minimum inner size up to kMaxWindowSize, a pane from kMinPaneWidth.
inline constexpr std::uint32_t kMinWindowWidth = 700;
inline constexpr std::uint32_t kMinWindowHeight = 300;
inline constexpr std::uint32_t kMaxWindowSize = 16384;
inline constexpr std::uint32_t kMinPaneWidth = 100;

// Whether `step_ms` is one of the Map's time steps (100, 250, 500 ms, 1, 2,
// 5, 10, 30, 60 s per pixel column: the publish step's kTimeSteps).
bool is_heatmap_time_step(std::uint64_t step_ms);

// The back-fill's longest reach: a trading day (6.5 hours).
inline constexpr std::uint32_t kMaxBackfillMinutes = 390;

// The built-in defaults: those of the command line (config.hpp).
Settings default_settings();

// What a run starts with, the one rule of the window and tapewell-cli: each
// option the command line gave, then the settings file, then the built-in
// defaults. `command_line` is parsed over the defaults (parse_command_line,
// or parse_args_or_defaults: nothing given when it did not parse). The file
// gives the connection (host, port, client id), the link group and lead
// (--link-group over link-group) and the depth; the symbol,
// --ibkr-rows, --record and --replay are the command line's.
Args command_line_over_settings(const ParsedArgs& command_line, const Settings& settings);

// The connection part of a parsed command line.
ConnectionSettings connection_of(const Args& args);

// Rules for values from the page or the file. A host is a name or an IPv4 or
// IPv6 address as text: 1 to 253 bytes, none of them white space or a control
// character. A port to connect to is 1 to 65535.
Status check_host(std::string_view host);
Status check_port(std::uint64_t port);

// "127.0.0.1:7497"; an IPv6 address in brackets, "[::1]:7497".
std::string endpoint_text(std::string_view host, std::uint16_t port);

}  // namespace tapewell::gui
