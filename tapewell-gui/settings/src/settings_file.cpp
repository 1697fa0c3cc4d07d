#include "settings/settings_file.hpp"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <tuple>

#include "settings/symbol.hpp"

namespace tapewell::gui {

namespace {

constexpr const char* kConnection = "connection";
constexpr const char* kView = "view";
constexpr const char* kAlerts = "alerts";
constexpr const char* kWindow = "window";

struct KeyFileFree {
    void operator()(GKeyFile* f) const { g_key_file_free(f); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileFree>;

struct GFree {
    void operator()(void* p) const { g_free(p); }
};
using GString = std::unique_ptr<char, GFree>;

std::string take_message(GError* error) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown";
    g_clear_error(&error);
    return text;
}

// Plain decimal, as on the command line: digits with an optional '-' for
// signed types; nothing else, and in range.
template <class T>
std::optional<T> decimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    if (text.front() == '+') return std::nullopt;
    if constexpr (!std::is_signed_v<T>) {
        if (text.front() == '-') return std::nullopt;
    }
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Reads the settings' keys from a loaded key file over `out`; the first bad
// value is the error.
Status read_keys(GKeyFile* file, Settings& out) {
    // The value of group/key as text (GLib's escapes undone), or nothing
    // when the key is not there.
    auto text = [file](const char* group, const char* key) -> Result<std::optional<std::string>> {
        if (!g_key_file_has_key(file, group, key, nullptr)) return std::optional<std::string>{};
        GError* error = nullptr;
        GString value(g_key_file_get_string(file, group, key, &error));
        if (!value) {
            return Error{"[" + std::string(group) + "] " + key + ": " + take_message(error)};
        }
        return std::optional<std::string>(value.get());
    };
    auto bad = [](const char* group, const char* key, const std::string& value,
                  const char* expected) {
        return Error{"[" + std::string(group) + "] " + key + ": '" + value + "' is not " +
                     expected};
    };

    auto host = text(kConnection, "host");
    if (!host) return std::move(host).error();
    if (*host) {
        if (Status ok = check_host(**host); !ok) {
            return Error{"[connection] host: " + ok.error().text};
        }
        out.connection.host = **host;
    }
    auto port = text(kConnection, "port");
    if (!port) return std::move(port).error();
    if (*port) {
        const auto v = decimal<std::uint16_t>(**port);
        if (!v || !check_port(*v)) {
            return bad(kConnection, "port", **port, "a port from 1 to 65535");
        }
        out.connection.port = *v;
    }
    auto client_id = text(kConnection, "client-id");
    if (!client_id) return std::move(client_id).error();
    if (*client_id) {
        const auto v = decimal<std::int32_t>(**client_id);
        if (!v) return bad(kConnection, "client-id", **client_id, "a 32-bit signed integer");
        out.connection.client_id = *v;
    }
    auto link_group = text(kConnection, "link-group");
    if (!link_group) return std::move(link_group).error();
    if (*link_group) {
        const auto v = decimal<std::int32_t>(**link_group);
        if (!v || *v < 0 || *v > kMaxLinkGroup) {
            return bad(kConnection, "link-group", **link_group, "a group from 0 to 7");
        }
        out.link.group = *v;
    }
    auto depth = text(kView, "depth");
    if (!depth) return std::move(depth).error();
    if (*depth) {
        const auto v = decimal<std::uint64_t>(**depth);
        if (!v || *v < 1 || *v > kMaxSavedDepth) {
            return bad(kView, "depth", **depth, "a depth from 1 to 50");
        }
        out.view.depth = *v;
    }
    for (auto [group, key, field] : {std::tuple{kConnection, "link-lead", &out.link.lead},
                                     std::tuple{kView, "always-on-top", &out.view.always_on_top},
                                     std::tuple{kView, "heatmap", &out.view.heatmap},
                                     std::tuple{kAlerts, "notify", &out.alerts.notify},
                                     std::tuple{kAlerts, "sound", &out.alerts.sound},
                                     std::tuple{kAlerts, "muted", &out.alerts.muted}}) {
        auto flag = text(group, key);
        if (!flag) return std::move(flag).error();
        if (!*flag) continue;
        if (**flag == "true") {
            *field = true;
        } else if (**flag == "false") {
            *field = false;
        } else {
            return bad(group, key, **flag, "true or false");
        }
    }
    auto step = text(kView, "heatmap-time-step-ms");
    if (!step) return std::move(step).error();
    if (*step) {
        const auto v = decimal<std::uint32_t>(**step);
        if (!v || !is_heatmap_time_step(*v)) {
            return bad(kView, "heatmap-time-step-ms", **step,
                       "one of 100, 250, 500, 1000, 2000, 5000, 10000, 30000, 60000");
        }
        out.view.heatmap_time_step_ms = *v;
    }
    auto backfill = text(kView, "backfill-minutes");
    if (!backfill) return std::move(backfill).error();
    if (*backfill) {
        const auto v = decimal<std::uint32_t>(**backfill);
        if (!v || *v > kMaxBackfillMinutes) {
            return bad(kView, "backfill-minutes", **backfill, "minutes from 0 to 390");
        }
        out.view.backfill_minutes = *v;
    }
    auto zone = text(kView, "time-zone");
    if (!zone) return std::move(zone).error();
    if (*zone) {
        if (**zone == "exchange") {
            out.view.local_time = false;
        } else if (**zone == "local") {
            out.view.local_time = true;
        } else {
            return bad(kView, "time-zone", **zone, "exchange or local");
        }
    }
    // rule1, rule2, ... up to the first number missing: each kept as text.
    for (std::size_t n = 1; n <= kMaxSavedAlertRules; ++n) {
        const std::string key = "rule" + std::to_string(n);
        auto rule = text(kAlerts, key.c_str());
        if (!rule) return std::move(rule).error();
        if (!*rule) break;
        out.alerts.rules.push_back(std::move(**rule));
    }
    struct Size {
        const char* key;
        std::uint32_t* field;
        std::uint32_t min;
        const char* expected;
    };
    const Size sizes[] = {
        {"width", &out.window.width, kMinWindowWidth, "a width from 700 to 16384"},
        {"height", &out.window.height, kMinWindowHeight, "a height from 300 to 16384"},
        {"ladder-width", &out.window.ladder_width, kMinPaneWidth, "a width from 100 to 16384"},
        {"tape-width", &out.window.tape_width, kMinPaneWidth, "a width from 100 to 16384"},
    };
    for (const Size& size : sizes) {
        auto value = text(kWindow, size.key);
        if (!value) return std::move(value).error();
        if (!*value) continue;
        const auto v = decimal<std::uint32_t>(**value);
        if (!v || *v < size.min || *v > kMaxWindowSize) {
            return bad(kWindow, size.key, **value, size.expected);
        }
        *size.field = *v;
    }
    // A size is both its sides or neither.
    if ((out.window.width == 0) != (out.window.height == 0)) {
        return Error{out.window.width == 0 ? "[window] height: given without a width"
                                           : "[window] width: given without a height"};
    }
    auto maximized = text(kWindow, "maximized");
    if (!maximized) return std::move(maximized).error();
    if (*maximized) {
        if (**maximized == "true") {
            out.window.maximized = true;
        } else if (**maximized == "false") {
            out.window.maximized = false;
        } else {
            return bad(kWindow, "maximized", **maximized, "true or false");
        }
    }
    auto symbol = text(kView, "symbol");
    if (!symbol) return std::move(symbol).error();
    if (*symbol) {
        std::string normalized = normalize_symbol(**symbol);
        if (has_control_or_invalid(normalized)) {
            return Error{"[view] symbol: holds control characters"};
        }
        if (normalized.empty()) {
            out.view.symbol.reset();
        } else {
            out.view.symbol = std::move(normalized);
        }
    }
    return ok_status();
}

// Loads `text` into a new key file, comments kept.
Result<KeyFile> load_key_file(std::string_view text) {
    KeyFile file(g_key_file_new());
    GError* error = nullptr;
    if (!g_key_file_load_from_data(file.get(), text.data(), text.size(), G_KEY_FILE_KEEP_COMMENTS,
                                   &error)) {
        return Error{take_message(error)};
    }
    return file;
}

}  // namespace

std::optional<std::string> settings_file_path(const char* xdg_config_home, const char* home) {
    std::string base;
    if (xdg_config_home != nullptr && xdg_config_home[0] == '/') {
        base = xdg_config_home;
    } else if (home != nullptr && home[0] == '/') {
        base = std::string(home) + "/.config";
    } else {
        return std::nullopt;
    }
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return base + "/depthglass/settings.ini";
}

std::optional<std::string> settings_file_path() {
    return settings_file_path(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
}

ParsedSettings parse_settings(std::string_view text) {
    ParsedSettings parsed{default_settings(), std::nullopt};
    // GLib stops at a NUL byte as if the text ended there.
    if (text.find('\0') != std::string_view::npos) {
        parsed.problem = "the file holds a NUL byte";
        return parsed;
    }
    auto file = load_key_file(text);
    if (!file) {
        parsed.problem = std::move(file).error().text;
        return parsed;
    }
    Settings read = default_settings();
    if (Status ok = read_keys(file->get(), read); !ok) {
        parsed.problem = std::move(ok).error().text;
        return parsed;
    }
    parsed.settings = std::move(read);
    return parsed;
}

SettingsKeys SettingsKeys::differing(const Settings& a, const Settings& b) {
    return {a.connection != b.connection,
            a.view.depth != b.view.depth,
            a.view.always_on_top != b.view.always_on_top,
            a.view.symbol != b.view.symbol,
            a.view.heatmap != b.view.heatmap,
            a.view.heatmap_time_step_ms != b.view.heatmap_time_step_ms,
            a.view.local_time != b.view.local_time,
            a.alerts.rules != b.alerts.rules,
            a.alerts.notify != b.alerts.notify || a.alerts.sound != b.alerts.sound ||
                a.alerts.muted != b.alerts.muted,
            a.link != b.link,
            a.window.width != b.window.width || a.window.height != b.window.height,
            a.window.maximized != b.window.maximized,
            a.window.ladder_width != b.window.ladder_width ||
                a.window.tape_width != b.window.tape_width,
            a.view.backfill_minutes != b.view.backfill_minutes};
}

SettingsKeys& SettingsKeys::operator|=(const SettingsKeys& other) {
    connection = connection || other.connection;
    depth = depth || other.depth;
    always_on_top = always_on_top || other.always_on_top;
    symbol = symbol || other.symbol;
    heatmap = heatmap || other.heatmap;
    heatmap_time_step = heatmap_time_step || other.heatmap_time_step;
    time_zone = time_zone || other.time_zone;
    alert_rules = alert_rules || other.alert_rules;
    alert_delivery = alert_delivery || other.alert_delivery;
    link = link || other.link;
    window_size = window_size || other.window_size;
    maximized = maximized || other.maximized;
    panes = panes || other.panes;
    backfill_minutes = backfill_minutes || other.backfill_minutes;
    return *this;
}

std::string render_settings(std::string_view base, const Settings& settings,
                            const SettingsKeys& keys) {
    KeyFile file;
    if (!base.empty() && base.find('\0') == std::string_view::npos) {
        if (auto loaded = load_key_file(base)) file = std::move(loaded).value();
    }
    if (!file) file.reset(g_key_file_new());
    GKeyFile* f = file.get();
    if (keys.connection) {
        const ConnectionSettings& c = settings.connection;
        g_key_file_set_string(f, kConnection, "host", c.host.c_str());
        g_key_file_set_string(f, kConnection, "port", std::to_string(c.port).c_str());
        g_key_file_set_string(f, kConnection, "client-id", std::to_string(c.client_id).c_str());
    }
    if (keys.link) {
        g_key_file_set_string(f, kConnection, "link-group",
                              std::to_string(settings.link.group).c_str());
        g_key_file_set_string(f, kConnection, "link-lead", settings.link.lead ? "true" : "false");
    }
    const ViewSettings& v = settings.view;
    if (keys.depth) g_key_file_set_string(f, kView, "depth", std::to_string(v.depth).c_str());
    if (keys.always_on_top) {
        g_key_file_set_string(f, kView, "always-on-top", v.always_on_top ? "true" : "false");
    }
    if (keys.symbol) g_key_file_set_string(f, kView, "symbol", v.symbol.value_or("").c_str());
    if (keys.heatmap) g_key_file_set_string(f, kView, "heatmap", v.heatmap ? "true" : "false");
    if (keys.heatmap_time_step) {
        g_key_file_set_string(f, kView, "heatmap-time-step-ms",
                              std::to_string(v.heatmap_time_step_ms).c_str());
    }
    if (keys.time_zone) {
        g_key_file_set_string(f, kView, "time-zone", v.local_time ? "local" : "exchange");
    }
    if (keys.backfill_minutes) {
        g_key_file_set_string(f, kView, "backfill-minutes",
                              std::to_string(v.backfill_minutes).c_str());
    }
    const AlertSettings& a = settings.alerts;
    if (keys.alert_delivery) {
        g_key_file_set_string(f, kAlerts, "notify", a.notify ? "true" : "false");
        g_key_file_set_string(f, kAlerts, "sound", a.sound ? "true" : "false");
        g_key_file_set_string(f, kAlerts, "muted", a.muted ? "true" : "false");
    }
    if (keys.alert_rules) {
        for (std::size_t n = 1; n <= kMaxSavedAlertRules + 1; ++n) {
            const std::string key = "rule" + std::to_string(n);
            if (n <= a.rules.size()) {
                g_key_file_set_string(f, kAlerts, key.c_str(), a.rules[n - 1].c_str());
            } else {
                (void)g_key_file_remove_key(f, kAlerts, key.c_str(), nullptr);
            }
        }
    }
    const WindowSettings& w = settings.window;
    // A size or width not chosen stays out of the file (or leaves it).
    auto set_size = [f](const char* key, std::uint32_t value) {
        if (value == 0) {
            g_key_file_remove_key(f, kWindow, key, nullptr);
        } else {
            g_key_file_set_string(f, kWindow, key, std::to_string(value).c_str());
        }
    };
    if (keys.window_size) {
        set_size("width", w.width);
        set_size("height", w.height);
    }
    if (keys.maximized) {
        g_key_file_set_string(f, kWindow, "maximized", w.maximized ? "true" : "false");
    }
    if (keys.panes) {
        set_size("ladder-width", w.ladder_width);
        set_size("tape-width", w.tape_width);
    }
    gsize length = 0;
    GString data(g_key_file_to_data(f, &length, nullptr));
    return data ? std::string(data.get(), length) : std::string();
}

LoadedSettings load_settings_file(const std::string& path) {
    LoadedSettings loaded{default_settings(), {}, std::nullopt};
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) {
        if (errno != ENOENT) loaded.problem = "cannot read " + path + ": " + std::strerror(errno);
        return loaded;
    }
    std::string text(kMaxSettingsFile + 1, '\0');
    const std::size_t n = std::fread(text.data(), 1, text.size(), in);
    const bool failed = std::ferror(in) != 0;
    const int read_errno = errno;
    std::fclose(in);
    if (failed) {
        loaded.problem = "cannot read " + path + ": " + std::strerror(read_errno);
        return loaded;
    }
    if (n > kMaxSettingsFile) {
        loaded.problem = path + " is larger than 64 KiB";
        return loaded;
    }
    text.resize(n);
    ParsedSettings parsed = parse_settings(text);
    if (parsed.problem) {
        loaded.problem = path + ": " + *parsed.problem;
        return loaded;
    }
    loaded.settings = std::move(parsed.settings);
    loaded.text = std::move(text);
    return loaded;
}

Status write_settings_file(const std::string& path, std::string_view text) {
    const std::string folder = path.substr(0, path.find_last_of('/'));
    if (!folder.empty() && g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
        return Error{"cannot create " + folder + ": " + std::strerror(errno)};
    }
    GError* error = nullptr;
    // CONSISTENT: a temporary file in the same folder, synced, then renamed
    // over the old one; a reader sees the old text or the new, never a part.
    if (!g_file_set_contents_full(path.c_str(), text.data(), static_cast<gssize>(text.size()),
                                  G_FILE_SET_CONTENTS_CONSISTENT, 0600, &error)) {
        return Error{"cannot write " + path + ": " + take_message(error)};
    }
    return ok_status();
}

namespace {

// rename(2) that never replaces `to`: 0, or the errno.
int rename_no_replace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int e = errno;
    if (e != EINVAL && e != ENOSYS && e != ENOTSUP) return e;
    // A file system without the no-replace rename (NFS, for one): a hard
    // link cannot replace a file either.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    if (::unlink(from.c_str()) != 0) {
        const int unlinked = errno;
        ::unlink(to.c_str());
        return unlinked;
    }
    return 0;
}

constexpr int kKeptNames = 100;  // path.bad, then path.bad.1 .. path.bad.99

}  // namespace

Result<std::optional<std::string>> keep_aside(const std::string& path) {
    for (int n = 0; n < kKeptNames; ++n) {
        std::string name = path + ".bad";
        if (n > 0) name += "." + std::to_string(n);
        const int e = rename_no_replace(path, name);
        if (e == 0) return std::optional<std::string>(std::move(name));
        if (e == ENOENT) return std::optional<std::string>{};  // nothing there to keep
        if (e != EEXIST && e != ENOTEMPTY) {
            return Error{"cannot keep " + path + " as " + name + ": " + std::strerror(e)};
        }
    }
    return Error{"cannot keep " + path + " aside: " + path + ".bad and " + path + ".bad.1 to " +
                 path + ".bad." + std::to_string(kKeptNames - 1) + " all exist"};
}

Status put_back(const std::string& kept, const std::string& path) {
    if (const int e = rename_no_replace(kept, path); e != 0) {
        return Error{"cannot move " + kept + " back to " + path + ": " + std::strerror(e)};
    }
    return ok_status();
}

}  // namespace tapewell::gui
