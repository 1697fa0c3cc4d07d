// The settings file: where it is, what a text means (a bad one is the
// defaults whole, with the reason), how it is written back (other groups,
// keys and comments kept), and the store that writes it only when a value
// changes.
#include "lib/settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/log.hpp"
#include "lib/settings_file.hpp"
#include "lib/settings_store.hpp"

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
        "[newer]\nwhatever=1\n");
    ASSERT_EQ(parsed.problem, std::nullopt);
    const Settings& s = parsed.settings;
    EXPECT_EQ(s.connection, (ConnectionSettings{"127.0.0.1", 7497, -3}));
    EXPECT_EQ(s.view.depth, 12u);
    EXPECT_TRUE(s.view.always_on_top);
    EXPECT_EQ(s.view.symbol, "NVDA");
    EXPECT_TRUE(s.view.heatmap);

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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const ParsedSettings parsed = parse_settings(c.text);
        ASSERT_TRUE(parsed.problem.has_value());
        EXPECT_NE(parsed.problem->find(c.problem), std::string::npos) << *parsed.problem;
        EXPECT_EQ(parsed.settings, default_settings());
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
    EXPECT_EQ(endpoint_text("::1", 4001), "[::1]:4001");
    EXPECT_EQ(endpoint_text("127.0.0.1", 7497), "127.0.0.1:7497");
}

TEST(Settings, StoreWritesOnlyChangesAndLeavesABadFileUntilOne) {
    TempDir dir;
    const auto path = dir.path / "depthglass" / "settings.ini";
    {
        // A missing file is normal: no warning, nothing written until a change.
        tapewell::log::Capture logged(false);
        auto store = SettingsStore::open(path.string());
        EXPECT_EQ(store->problem(), std::nullopt);
        store->set_depth(7);  // the value it has: no change
        store->flush();
        EXPECT_FALSE(std::filesystem::exists(path));
        store->set_depth(90);  // kept as the slider's end
        store->set_connection({"127.0.0.1", 7497, 1});
        store->flush();
        EXPECT_EQ(logged.text(), "");
    }
    ASSERT_TRUE(std::filesystem::exists(path));
    const ParsedSettings saved = parse_settings(read_text(path));
    EXPECT_EQ(saved.settings.view.depth, 50u);
    EXPECT_EQ(saved.settings.connection, (ConnectionSettings{"127.0.0.1", 7497, 1}));
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // A malformed file: one WARN, the defaults, and the file as it was until
    // a value changes; then the whole file is the store's.
    { std::ofstream(path) << "[connection]\nport=banana\n"; }
    tapewell::log::Capture logged(false);
    auto store = SettingsStore::open(path.string());
    EXPECT_EQ(store->current(), default_settings());
    ASSERT_TRUE(store->problem().has_value());
    EXPECT_NE(logged.text().find(" WARN tapewell_gui: Ignored the settings file: " + path.string() +
                                 ": [connection] port: 'banana'"),
              std::string::npos)
        << logged.text();
    store->set_always_on_top(false);  // unchanged
    store->flush();
    EXPECT_EQ(read_text(path), "[connection]\nport=banana\n");
    store->set_always_on_top(true);
    store->flush();
    const ParsedSettings rewritten = parse_settings(read_text(path));
    EXPECT_EQ(rewritten.problem, std::nullopt);
    EXPECT_TRUE(rewritten.settings.view.always_on_top);
    // No temporary file left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST(Settings, StoreWarnsOnceWhenTheFileCannotBeWritten) {
    TempDir dir;
    // The settings folder's place is taken by a file: nothing can be written.
    { std::ofstream(dir.path / "depthglass") << "x"; }
    tapewell::log::Capture logged(false);
    auto store = SettingsStore::open((dir.path / "depthglass" / "settings.ini").string());
    store->set_symbol("AAPL");
    store->flush();
    EXPECT_EQ(store->current().view.symbol, "AAPL");  // kept in memory
    EXPECT_NE(logged.text().find(" WARN tapewell_gui: Settings not saved: cannot create "),
              std::string::npos)
        << logged.text();
}
