// The settings file: where it is, what a text means (a bad one is the
// defaults whole, with the reason), how it is written back (other groups,
// keys and comments kept), and the store that writes it only when a value
// changes, only the keys that changed, and never over a file it could not
// use unless the connection is saved, which keeps that file aside.
#include "settings/settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <vector>

#include "core/log.hpp"
#include "settings/settings_file.hpp"
#include "settings/settings_store.hpp"

using namespace tapewell::gui;

namespace {

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct TempDir {
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "dg-settings-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
};

}  // namespace

TEST(Settings, FilePathFollowsTheXdgRules) {
    EXPECT_EQ(settings_file_path("/x/cfg", "/home/u"), "/x/cfg/depthglass/settings.ini");
    EXPECT_EQ(settings_file_path("/x/cfg/", "/home/u"), "/x/cfg/depthglass/settings.ini");
    // Unset, empty or relative: the home folder's .config.
    for (const char* xdg : {static_cast<const char*>(nullptr), "", "cfg"}) {
        EXPECT_EQ(settings_file_path(xdg, "/home/u"), "/home/u/.config/depthglass/settings.ini");
    }
    EXPECT_EQ(settings_file_path(nullptr, nullptr), std::nullopt);
    EXPECT_EQ(settings_file_path("", "rel"), std::nullopt);
}

TEST(Settings, TextGivesTheKeysOverTheDefaults) {
    const ParsedSettings parsed = parse_settings(
        "# comment\n[connection]\nhost=127.0.0.1\nport=7497\nclient-id=-3\n"
        "[view]\ndepth=12\nalways-on-top=true\nsymbol= nvda \nheatmap=true\n"
        "heatmap-time-step-ms=10000\ntime-zone=local\nbackfill-minutes=390\n"
        "[window]\nwidth=1400\nheight=900\nmaximized=true\nladder-width=420\ntape-width=260\n"
        "[newer]\nwhatever=1\n");
    ASSERT_EQ(parsed.problem, std::nullopt);
    const Settings& s = parsed.settings;
    EXPECT_EQ(s.connection, (ConnectionSettings{"127.0.0.1", 7497, -3}));
    EXPECT_EQ(s.view.depth, 12u);
    EXPECT_TRUE(s.view.always_on_top);
    EXPECT_EQ(s.view.symbol, "NVDA");
    EXPECT_TRUE(s.view.heatmap);
    EXPECT_EQ(s.view.heatmap_time_step_ms, 10000u);
    EXPECT_TRUE(s.view.local_time);
    EXPECT_EQ(s.view.backfill_minutes, 390u);
    EXPECT_EQ(s.window, (WindowSettings{1400, 900, true, 420, 260}));
    // Written again, they read back the same.
    EXPECT_EQ(parse_settings(render_settings("", s)).settings, s);

    // Missing keys keep their defaults; an empty text is all defaults.
    const ParsedSettings partial = parse_settings("[connection]\nport=4002\n");
    ASSERT_EQ(partial.problem, std::nullopt);
    Settings expected = default_settings();
    expected.connection.port = 4002;
    EXPECT_EQ(partial.settings, expected);
    EXPECT_EQ(parse_settings("").settings, default_settings());
}

TEST(Settings, BadTextIsTheDefaultsWholeWithTheReason) {
    const struct {
        std::string text;
        std::string problem;  // a part of it
    } cases[] = {
        {"[connection]\nhost=127.0.0.1\nthis is not a key file\n", "not a key-value pair"},
        {"[connection]\nhost=127.0.0.1\nport=99999\n",
         "[connection] port: '99999' is not a port from 1 to 65535"},
        {"[connection]\nport=0\n", "[connection] port: '0' is not a port"},
        {"[connection]\nport=0x10\n", "[connection] port: '0x10' is not"},
        {"[connection]\nclient-id=2147483648\n", "[connection] client-id: '2147483648'"},
        {"[connection]\nhost=\n", "[connection] host: the host cannot be empty"},
        {"[connection]\nhost=a b\n", "[connection] host: the host cannot contain spaces"},
        {"[view]\ndepth=0\n", "[view] depth: '0' is not a depth from 1 to 50"},
        {"[view]\ndepth=51\n", "[view] depth: '51'"},
        {"[view]\nalways-on-top=yes\n", "[view] always-on-top: 'yes' is not true or false"},
        {"[view]\nsymbol=A\\tB\n", "[view] symbol: holds control characters"},
        {std::string("[view]\nsymbol=A\0B\n", 17), "NUL"},
        {"[view]\nsymbol=\xff\n", "[view] symbol"},
        {"[view]\nheatmap-time-step-ms=300\n",
         "[view] heatmap-time-step-ms: '300' is not one of 100, 250, 500"},
        {"[view]\nheatmap-time-step-ms=-1\n", "[view] heatmap-time-step-ms: '-1'"},
        {"[view]\nbackfill-minutes=391\n",
         "[view] backfill-minutes: '391' is not minutes from 0 to 390"},
        {"[view]\nbackfill-minutes=-1\n", "[view] backfill-minutes: '-1'"},
        {"[view]\ntime-zone=UTC\n", "[view] time-zone: 'UTC' is not exchange or local"},
        {"[window]\nwidth=699\nheight=600\n", "[window] width: '699' is not a width from 700"},
        {"[window]\nwidth=900\nheight=16385\n", "[window] height: '16385'"},
        {"[window]\nwidth=900\n", "[window] width: given without a height"},
        {"[window]\nmaximized=1\n", "[window] maximized: '1' is not true or false"},
        {"[window]\ntape-width=99\n", "[window] tape-width: '99' is not a width from 100"},
        {"[window]\nladder-width=-5\n", "[window] ladder-width: '-5'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const ParsedSettings parsed = parse_settings(c.text);
        ASSERT_TRUE(parsed.problem.has_value());
        EXPECT_NE(parsed.problem->find(c.problem), std::string::npos) << *parsed.problem;
        EXPECT_EQ(parsed.settings, default_settings());
    }
}

// The window's and tapewell-cli's one rule: what the command line gives,
// then the file, then the built-in defaults; the file has no say in the
// symbol, the rows asked of TWS or a recording, and a command line that does
// not parse gives the file's values whole.
TEST(Settings, TheCommandLineGoesOverTheFileAndTheFileOverTheDefaults) {
    Settings file;
    file.connection = {"10.1.2.3", 4002, 77};
    file.view = {12, true, "MSFT", true};
    const auto from_file = [] {
        tapewell::Args a;
        a.host = "10.1.2.3";
        a.port = 4002;
        a.client_id = 77;
        a.depth = 12;
        return a;
    };
    const struct {
        std::vector<std::string> argv;
        std::function<void(tapewell::Args&)> differs;  // from the file's values
    } cases[] = {
        {{}, [](tapewell::Args&) {}},
        {{"AAPL", "--port", "7497", "--depth=3"},
         [](tapewell::Args& a) {
             a.symbol = "AAPL";
             a.port = 7497;
             a.depth = 3;
         }},
        {{"--host", "127.0.0.1", "--client-id", "5", "--ibkr-rows", "40", "--record", "r.dgr"},
         [](tapewell::Args& a) {
             a.host = "127.0.0.1";
             a.client_id = 5;
             a.ibkr_rows = 40;
             a.record = "r.dgr";
         }},
        {{"AAPL", "--port", "7497", "--depht", "3"}, [](tapewell::Args&) {}},  // does not parse
    };
    tapewell::log::Capture logged(false);  // the window's WARN for the one that does not parse
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.argv));
        tapewell::Args expected = from_file();
        c.differs(expected);
        EXPECT_EQ(command_line_over_settings(tapewell::parse_args_or_defaults(c.argv), file),
                  expected);
        if (const auto parsed = tapewell::parse_command_line(c.argv)) {
            EXPECT_EQ(command_line_over_settings(*parsed, file), expected);
        }
    }
}

TEST(Settings, RenderingKeepsWhatElseTheFileHolds) {
    Settings s = default_settings();
    s.connection = {"::1", 4001, 5};
    s.view.symbol = "AAPL";
    const std::string base = "# my TWS\n[connection]\nhost=old\nextra=kept\n\n[plugin]\nx=1\n";
    const std::string text = render_settings(base, s);
    for (const char* part : {"# my TWS", "extra=kept", "[plugin]", "x=1", "host=::1", "port=4001",
                             "client-id=5", "symbol=AAPL", "heatmap=false"}) {
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    }
    EXPECT_EQ(text.find("host=old"), std::string::npos) << text;
    // What is written reads back as the same settings; a base that is not a
    // key file is dropped.
    EXPECT_EQ(parse_settings(text).settings, s);
    EXPECT_EQ(parse_settings(render_settings("not a key file", s)).settings, s);
    // Only the keys asked for: the base keeps its own values of the others.
    SettingsKeys depth_only;
    depth_only.depth = true;
    EXPECT_EQ(render_settings("[connection]\nhost=old\n", s, depth_only),
              "[connection]\nhost=old\n\n[view]\ndepth=7\n");
    EXPECT_EQ(endpoint_text("::1", 4001), "[::1]:4001");
    EXPECT_EQ(endpoint_text("127.0.0.1", 7497), "127.0.0.1:7497");
}

TEST(Settings, StoreWritesOnlyChangesAndOnlyTheKeysItChanged) {
    TempDir dir;
    const auto path = dir.path / "depthglass" / "settings.ini";
    {
        // A missing file is normal: no warning, nothing written until a change,
        // and then only the changed key: no default is saved as if chosen.
        tapewell::log::Capture logged(false);
        auto store = SettingsStore::open(path.string());
        EXPECT_EQ(store->problem(), std::nullopt);
        store->set_depth(7);  // the value it has: no change
        store->flush();
        EXPECT_FALSE(std::filesystem::exists(path));
        store->set_depth(90);  // kept as the slider's end
        store->flush();
        EXPECT_EQ(read_text(path), "[view]\ndepth=50\n");
        EXPECT_EQ(logged.text(), "");
    }
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // A healthy file keeps its own values of the keys nobody changed; a
    // save writes the connection even when it is the stored one.
    { std::ofstream(path) << "# mine\n[connection]\nport=4002\n[view]\ndepth=4\n"; }
    auto store = SettingsStore::open(path.string());
    store->set_symbol("ZZT");
    store->flush();
    EXPECT_EQ(read_text(path),
              "# mine\n\n[connection]\nport=4002\n\n[view]\ndepth=4\nsymbol=ZZT\n");
    store->save_connection(store->current().connection);
    store->flush();
    const ParsedSettings saved = parse_settings(read_text(path));
    EXPECT_EQ(saved.problem, std::nullopt);
    EXPECT_EQ(saved.settings, store->current());
    EXPECT_NE(read_text(path).find("host=192.168.1.50"), std::string::npos);
    // The window's size, its state and the pane widths are keys of their
    // own; a pane given back to the layout leaves the file.
    store->set_window_size(300, 200000);  // kept inside the window's range
    store->set_pane_widths(420, 0);
    store->flush();
    EXPECT_EQ(parse_settings(read_text(path)).settings.window,
              (WindowSettings{700, 16384, false, 420, 0}));
    EXPECT_EQ(read_text(path).find("maximized"), std::string::npos);
    EXPECT_EQ(read_text(path).find("tape-width"), std::string::npos);
    store->set_pane_widths(0, 50);
    store->set_maximized(true);
    store->flush();
    const std::string text = read_text(path);
    EXPECT_EQ(text.find("ladder-width"), std::string::npos) << text;
    // Two writes or one, as the store's writer happens to take them: the
    // keys' order in the file is not the point.
    EXPECT_NE(text.find("maximized=true\n"), std::string::npos) << text;
    EXPECT_NE(text.find("tape-width=100\n"), std::string::npos) << text;
    // No temporary file left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()),
                            std::filesystem::directory_iterator()),
              1);
}

namespace {

// Ways a settings file cannot be used (make_damaged puts one at a path).
struct Damage {
    const char* name;
    std::string text;  // the file's bytes; empty: a folder in its place
};

std::vector<Damage> damages() {
    return {
        {"a stray byte", "[connection]\nhost=127.0.0.1\n\x01\n"},
        {"a bad value", "[connection]\nport=abc\n"},
        {"not a key file", "this is = not [a key file\n"},
        {"a NUL byte", std::string("[view]\ndepth=7\0\n", 16)},
        {"too large", "[view]\n#" + std::string(kMaxSettingsFile, 'x') + "\n"},
        {"cannot be read", ""},
    };
}

void make_damaged(const std::filesystem::path& path, const Damage& d) {
    std::filesystem::create_directories(path.parent_path());
    if (d.text.empty()) {
        std::filesystem::create_directory(path);
    } else {
        std::ofstream(path, std::ios::binary) << d.text;
    }
}

// What is at `path`: its bytes, or "<folder>".
std::string contents(const std::filesystem::path& path) {
    if (std::filesystem::is_directory(path)) return "<folder>";
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

std::vector<std::string> folder_names(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(Settings, StoreLeavesAnUnusableFileAsItIsThroughEveryAutomaticChange) {
    for (const Damage& d : damages()) {
        SCOPED_TRACE(d.name);
        TempDir dir;
        const auto path = dir.path / "depthglass" / "settings.ini";
        make_damaged(path, d);
        const std::string before = contents(path);
        tapewell::log::Capture logged(false);
        auto store = SettingsStore::open(path.string());
        ASSERT_TRUE(store->problem().has_value());
        // Each written out on its own, so none hides in another's write.
        const std::function<void()> changes[] = {
            [&] { store->set_depth(12); },     [&] { store->set_always_on_top(true); },
            [&] { store->set_symbol("ZZT"); }, [&] { store->set_heatmap(true); },
            [&] { store->set_depth(13); },
        };
        for (const auto& change : changes) {
            change();
            store->flush();
        }
        EXPECT_EQ(contents(path), before);
        EXPECT_EQ(folder_names(path.parent_path()), std::vector<std::string>{"settings.ini"});
        EXPECT_EQ(store->current().view.depth, 13u);  // kept in memory for the run
        EXPECT_EQ(store->current().view.symbol, "ZZT");
        // One line for all the changes left unwritten, besides the one at start.
        EXPECT_EQ(count(logged.text(), " WARN tapewell_gui: Settings not saved: " + path.string() +
                                           " could not be used at start and is left as it is"),
                  1u)
            << logged.text();
        EXPECT_EQ(count(logged.text(), "\n"), 2u) << logged.text();
        EXPECT_TRUE(store->problem().has_value());
    }
}

// The explicit save replaces an unusable file, which goes to the first free
// name of settings.ini.bad, .bad.1, ...; nothing there is ever replaced.
TEST(Settings, SaveReplacesAnUnusableFileAndKeepsItAside) {
    const struct {
        const char* name;
        std::size_t damage;              // index into damages()
        std::vector<std::string> taken;  // kept files already there
        std::string kept;                // the name the damaged file takes
    } cases[] = {
        {"first", 1, {}, "settings.ini.bad"},
        {"a folder", 5, {}, "settings.ini.bad"},
        {".bad taken", 3, {"settings.ini.bad"}, "settings.ini.bad.1"},
        {".bad and .bad.1 taken",
         2,
         {"settings.ini.bad", "settings.ini.bad.1"},
         "settings.ini.bad.2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir.path / "depthglass" / "settings.ini";
        make_damaged(path, damages()[c.damage]);
        const std::string before = contents(path);
        for (const auto& name : c.taken) std::ofstream(path.parent_path() / name) << name;
        tapewell::log::Capture logged(false);
        auto store = SettingsStore::open(path.string());
        store->set_depth(12);  // left in memory until the save
        std::promise<void> written;
        store->save_connection({"127.0.0.1", 7497, 3});
        store->when_written([&] { written.set_value(); });
        ASSERT_EQ(written.get_future().wait_for(std::chrono::seconds(10)),
                  std::future_status::ready);

        const auto kept = path.parent_path() / c.kept;
        EXPECT_EQ(store->kept_as(), kept.string());
        EXPECT_EQ(store->problem(), std::nullopt);
        EXPECT_EQ(store->write_error(), std::nullopt);
        EXPECT_EQ(contents(kept), before);
        for (const auto& name : c.taken) EXPECT_EQ(contents(path.parent_path() / name), name);
        EXPECT_EQ(read_text(path),
                  "[connection]\nhost=127.0.0.1\nport=7497\nclient-id=3\n\n[view]\ndepth=12\n");
        EXPECT_EQ(count(logged.text(), " INFO tapewell_gui: Replaced the damaged settings file " +
                                           path.string() + "; the old file is kept as " +
                                           kept.string() + "\n"),
                  1u)
            << logged.text();
        // The file is the store's now: automatic changes are written again.
        store->set_heatmap(true);
        store->flush();
        EXPECT_TRUE(parse_settings(read_text(path)).settings.view.heatmap);
        EXPECT_EQ(contents(kept), before);
    }
}

TEST(Settings, SaveThatCannotKeepTheUnusableFileLeavesItAndSaysWhy) {
    TempDir dir;
    const auto path = dir.path / "depthglass" / "settings.ini";
    make_damaged(path, damages()[2]);
    std::ofstream(path.string() + ".bad") << "old";
    for (int n = 1; n < 100; ++n) std::ofstream(path.string() + ".bad." + std::to_string(n)) << n;
    tapewell::log::Capture logged(false);
    auto store = SettingsStore::open(path.string());
    store->save_connection({"127.0.0.1", 7497, 3});
    store->flush();
    EXPECT_EQ(contents(path), damages()[2].text);
    EXPECT_EQ(contents(path.string() + ".bad"), "old");
    EXPECT_TRUE(store->problem().has_value());
    EXPECT_EQ(store->kept_as(), std::nullopt);
    ASSERT_TRUE(store->write_error().has_value());
    const std::string why = "cannot keep " + path.string() + " aside: " + path.string() +
                            ".bad and " + path.string() + ".bad.1 to " + path.string() +
                            ".bad.99 all exist; the damaged file is left as it is";
    EXPECT_EQ(*store->write_error(), why);
    EXPECT_NE(logged.text().find(" WARN tapewell_gui: Settings not saved: " + why),
              std::string::npos)
        << logged.text();
}

TEST(Settings, StoreWarnsWhenTheFileCannotBeWritten) {
    TempDir dir;
    tapewell::log::Capture logged(false);
    auto store = SettingsStore::open((dir.path / "depthglass" / "settings.ini").string());
    // Missing at start; then the settings folder's place is taken by a file.
    { std::ofstream(dir.path / "depthglass") << "x"; }
    store->set_symbol("AAPL");
    store->flush();
    EXPECT_EQ(store->current().view.symbol, "AAPL");  // kept in memory
    EXPECT_NE(logged.text().find(" WARN tapewell_gui: Settings not saved: cannot create "),
              std::string::npos)
        << logged.text();
    ASSERT_TRUE(store->write_error().has_value());
    EXPECT_EQ(store->write_error()->rfind("cannot create ", 0), 0u) << *store->write_error();
}
