// The settings file: where it is, what its text means, and reading and
// writing it. A GLib key file:
//
//   [connection]
//   host=127.0.0.1
//   port=7497
//   client-id=1100
//
//   [view]
//   depth=7
//   always-on-top=false
//   symbol=AAPL
//   heatmap=false
//   heatmap-time-step-ms=100     (100, 250, 500, 1000, 2000, 5000, 10000, 30000 or 60000)
//   time-zone=exchange           (or local: the Map's time axis and hover text)
//   backfill-minutes=30          (0 .. 390: trades paged back before the connect; 0 off)
//
//   [alerts]
//   notify=true
//   sound=true
//   muted=false
//   rule1={"kind":"large_print","min_size":50000,"side":"any"}
//   rule2={"kind":"halt"}
//   [window]
//   width=1100                   (the inner size when not maximised; 700 x 300 at least)
//   height=600
//   maximized=false
//   ladder-width=480             (the ladder beside the Map; 100 .. 16384 px)
//   tape-width=320               (the tape)
//
// Every key is optional (a missing one keeps its built-in default); other
// groups and keys are kept when the file is written again, comments too.
// Called on the main thread at start (reading) and on the settings writer's
// thread (writing); nothing here keeps state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "settings/settings.hpp"

namespace tapewell::gui {

// The longest settings file read; a longer one is refused as unusable.
inline constexpr std::size_t kMaxSettingsFile = 64 * 1024;

// $XDG_CONFIG_HOME/depthglass/settings.ini, or ~/.config/depthglass/settings.ini
// when XDG_CONFIG_HOME is unset, empty or not an absolute path (as the XDG
// base directory rules say). Nothing when neither gives an absolute path.
std::optional<std::string> settings_file_path(const char* xdg_config_home, const char* home);
// The same from this process's environment.
std::optional<std::string> settings_file_path();

// What a file's text holds: the defaults with the file's keys laid over
// them, or, when the text is not a key file or a value is not valid, the
// defaults whole and the problem ("line 3: ...", "[connection] port: '99999'
// is not ...").
struct ParsedSettings {
    Settings settings;
    std::optional<std::string> problem;
};
ParsedSettings parse_settings(std::string_view text);

// Which of the settings' keys a write sets.
struct SettingsKeys {
    bool connection = false;  // host, port and client-id
    bool depth = false;
    bool always_on_top = false;
    bool symbol = false;
    bool heatmap = false;
    bool heatmap_time_step = false;
    bool time_zone = false;
    bool alert_rules = false;     // rule1 .. (every ruleN key is rewritten)
    bool alert_delivery = false;  // notify, sound, muted
    bool link = false;            // link-group and link-lead
    bool window_size = false;     // width and height
    bool maximized = false;
    bool panes = false;  // ladder-width and tape-width
    bool backfill_minutes = false;

    static SettingsKeys all() {
        return {true, true, true, true, true, true, true, true, true, true, true, true, true, true};
    }
    // The keys whose values differ between `a` and `b`.
    static SettingsKeys differing(const Settings& a, const Settings& b);
    SettingsKeys& operator|=(const SettingsKeys& other);
    bool operator==(const SettingsKeys&) const = default;
};

// The text of `settings` as a key file. `base` is the file's previous text
// (empty for none): its other groups, keys and comments are kept, and so are
// its values of the keys not in `keys`. A `base` that is not a key file is
// not kept.
std::string render_settings(std::string_view base, const Settings& settings,
                            const SettingsKeys& keys = SettingsKeys::all());

// A file as read at start.
struct LoadedSettings {
    Settings settings;                   // the defaults when the file is missing or unusable
    std::string text;                    // the file's text when it was usable, else empty
    std::optional<std::string> problem;  // why it is unusable (not set for a missing file)
};
LoadedSettings load_settings_file(const std::string& path);

// Writes `text` to `path` atomically (a temporary file in the same folder,
// then a rename over the old file), creating the folder when needed (mode
// 0700). The error names the path and the system's reason.
Status write_settings_file(const std::string& path, std::string_view text);

// Moves the file at `path` aside, to the first of path.bad, path.bad.1, ...
// path.bad.99 that does not exist: no file is ever replaced by it (the
// rename refuses an existing name). Answers the name it took, or nothing
// when there is no file at `path`. The error names the paths and the
// system's reason, or says that every name is taken.
Result<std::optional<std::string>> keep_aside(const std::string& path);

// Moves `kept` back to `path` after a failed write, unless `path` exists
// again.
Status put_back(const std::string& kept, const std::string& path);

}  // namespace tapewell::gui
