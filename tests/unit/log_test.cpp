#include "core/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/values.hpp"

namespace tapewell::log {
namespace {

using test_support::lines_of;

const std::regex kLine(
    R"((\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})\.(\d{6})Z (TRACE|DEBUG| INFO| WARN|ERROR) ([^:]+(?:::[^:]+)*): (.*))");

std::string strip_escapes(const std::string& text) {
    return std::regex_replace(text, std::regex("\x1b\\[[0-9;]*m"), "");
}

// Restores an environment variable when the test ends.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(LogFormat, LevelsTargetsAndMessagesFollowTheLineFormat) {
    Capture capture(false);
    get(kTargetIbkr)->info("connected to {}:{}", "127.0.0.1", 4002);
    get(kTargetGui)->warn("slow");
    get(kTargetRt)->error("failed: {}", "x");
    get("tws_sim")->critical("fatal");

    const auto lines = lines_of(capture.text());
    const std::vector<std::tuple<std::string, std::string, std::string>> expected = {
        {" INFO", "tapewell::ibkr", "connected to 127.0.0.1:4002"},
        {" WARN", "tapewell_gui", "slow"},
        {"ERROR", "tapewell::rt", "failed: x"},
        {"ERROR", "tws_sim", "fatal"},
    };
    ASSERT_EQ(lines.size(), expected.size()) << capture.text();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, kLine)) << lines[i];
        EXPECT_EQ(m[8].str(), std::get<0>(expected[i]));
        EXPECT_EQ(m[9].str(), std::get<1>(expected[i]));
        EXPECT_EQ(m[10].str(), std::get<2>(expected[i]));
    }
}

// The whole program runs in a zone far from UTC (POSIX form, needs no zone
// database), set before anything logs, so a local-time stamp cannot hide
// behind the formatter's per-second cache.
const bool kFarZone = [] {
    ::setenv("TZ", "XST-5:30", 1);
    ::tzset();
    return true;
}();

TEST(LogFormat, TimestampIsUtcWithMicroseconds) {
    ASSERT_TRUE(kFarZone);
    Capture capture(false);
    const auto before =
        std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
    get(kTargetGui)->info("tick");
    const auto after = std::chrono::system_clock::now();

    std::smatch m;
    const std::string line = lines_of(capture.text()).at(0);
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
    std::tm tm{};
    tm.tm_year = std::stoi(m[1]) - 1900;
    tm.tm_mon = std::stoi(m[2]) - 1;
    tm.tm_mday = std::stoi(m[3]);
    tm.tm_hour = std::stoi(m[4]);
    tm.tm_min = std::stoi(m[5]);
    tm.tm_sec = std::stoi(m[6]);
    const auto stamp = std::chrono::system_clock::from_time_t(::timegm(&tm)) +
                       std::chrono::microseconds(std::stoi(m[7]));
    EXPECT_LE(before, stamp);
    EXPECT_LE(stamp, after);
}

TEST(LogFormat, DebugAndTraceAreNeverWrittenWhateverTheLevelSettings) {
    ScopedEnv level("SPDLOG_LEVEL", "trace");
    Capture capture(false);
    auto logger = get(kTargetIbkr);
    logger->debug("hidden");
    logger->trace("hidden");
    // Even when someone lowers the levels explicitly.
    spdlog::set_level(spdlog::level::trace);
    logger->set_level(spdlog::level::trace);
    logger->debug("hidden");
    get("some::new_target")->debug("hidden");
    logger->info("shown");
    logger->set_level(spdlog::level::info);
    spdlog::set_level(spdlog::level::info);

    const auto lines = lines_of(capture.text());
    ASSERT_EQ(lines.size(), 1u) << capture.text();
    EXPECT_NE(lines[0].find(" INFO tapewell::ibkr: shown"), std::string::npos);
}

TEST(LogFormat, ColourWrapsOnlyTheLevel) {
    Capture capture(true);
    get(kTargetGui)->info("hello");
    get(kTargetGui)->warn("careful");
    const std::string text = capture.text();
    EXPECT_NE(text.find("Z \x1b[32m INFO\x1b[0m tapewell_gui: hello\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Z \x1b[33m WARN\x1b[0m tapewell_gui: careful\n"), std::string::npos)
        << text;
    for (const auto& line : lines_of(strip_escapes(text))) {
        EXPECT_TRUE(std::regex_match(line, kLine)) << line;
    }
}

TEST(LogFormat, GlobalPatternChangesDoNotAlterTheFormat) {
    install();
    Capture capture(false);
    spdlog::set_pattern("%v");
    spdlog::info("through the default logger");
    get(kTargetGui)->info("after set_pattern");
    const auto lines = lines_of(capture.text());
    ASSERT_EQ(lines.size(), 2u) << capture.text();
    for (const auto& line : lines) {
        EXPECT_TRUE(std::regex_match(line, kLine)) << line;
    }
}

TEST(LogEscaping, ControlCharactersAndMalformedUtf8InTheMessageAreEscaped) {
    using namespace std::string_literals;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"one\r\nZ  INFO tapewell::ibkr: forged", "one\\x0d\\x0aZ  INFO tapewell::ibkr: forged"},
        {"nul\0byte"s, "nul\\x00byte"},
        {"tab\tbell\a\x1f", "tab\\x09bell\\x07\\x1f"},
        {"del\x7f", "del\\x7f"},
        // C1 controls (NEL, CSI) in UTF-8: both bytes escaped.
        {"nel\xc2\x85 csi\xc2\x9b", "nel\\xc2\\x85 csi\\xc2\\x9b"},
        // Printable non-ASCII UTF-8 stays: U+00A0, é, €, U+10FFFF, an emoji.
        {"\xc2\xa0 caf\xc3\xa9 \xe2\x82\xac \xf4\x8f\xbf\xbf \xf0\x9f\x93\x88",
         "\xc2\xa0 caf\xc3\xa9 \xe2\x82\xac \xf4\x8f\xbf\xbf \xf0\x9f\x93\x88"},
        // Malformed: a stray continuation byte, a lone lead byte, an overlong
        // '/', a surrogate, a sequence cut short at the end.
        {"a\x80-b\xc3", "a\\x80-b\\xc3"},
        {"\xc0\xaf", "\\xc0\\xaf"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"\xe2\x82", "\\xe2\\x82"},
        {"\xff", "\\xff"},
        // A backslash is not escaped, so text that looks like an escape stays.
        {"C:\\dir \\x41", "C:\\dir \\x41"},
        {"", ""},
    };
    for (const bool colour : {false, true}) {
        for (const auto& [message, logged] : cases) {
            SCOPED_TRACE(logged);
            Capture capture(colour);
            get(kTargetIbkr)->warn("notice: {}", message);
            const std::string text = capture.text();
            const std::string level = colour ? "\x1b[33m WARN\x1b[0m" : " WARN";
            const std::string tail = "Z " + level + " tapewell::ibkr: notice: " + logged + "\n";
            ASSERT_GE(text.size(), tail.size()) << text;
            EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
            EXPECT_EQ(lines_of(text).size(), 1u) << text;
            // The only escape characters are the logger's own colours.
            EXPECT_EQ(strip_escapes(text).find('\x1b'), std::string::npos) << text;
        }
    }
}

// Colours only on a terminal, and a non-empty NO_COLOR switches them off there too.
TEST(LogColour, OnlyATerminalWithoutNoColorGetsColours) {
    EXPECT_TRUE(use_colour(nullptr, true));
    EXPECT_TRUE(use_colour("", true));
    EXPECT_FALSE(use_colour("1", true));
    EXPECT_FALSE(use_colour("0", true));
    for (const char* no_color : {static_cast<const char*>(nullptr), "", "1"}) {
        EXPECT_FALSE(use_colour(no_color, false));
    }
}

// Captured standard output is a file, not a terminal: no escape sequence,
// whatever NO_COLOR says.
TEST(LogColour, InstallWritesToStdoutWithoutColoursWhenItIsNoTerminal) {
    struct Case {
        const char* no_color;
        bool escapes;
    };
    for (const Case c : {Case{"1", false}, Case{"", false}, Case{nullptr, false}}) {
        ScopedEnv env("NO_COLOR", c.no_color);
        testing::internal::CaptureStdout();  // before install, which looks at the file
        install(Destination::Stdout);
        get(kTargetGui)->info("Tapewell GUI starting");
        const std::string out = testing::internal::GetCapturedStdout();
        SCOPED_TRACE(c.no_color == nullptr ? "unset" : c.no_color);
        EXPECT_EQ(out.find('\x1b') != std::string::npos, c.escapes) << out;
        const auto lines = lines_of(strip_escapes(out));
        ASSERT_EQ(lines.size(), 1u) << out;
        EXPECT_TRUE(std::regex_match(lines[0], kLine)) << lines[0];
    }
}

TEST(LogConcurrency, LinesFromManyThreadsNeverInterleave) {
    Capture capture(false);
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            auto logger = get("worker" + std::to_string(t));
            for (int i = 0; i < kLines; ++i) {
                logger->info("line {} of {}", i, t);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const auto lines = lines_of(capture.text());
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    for (const auto& line : lines) {
        ASSERT_TRUE(std::regex_match(line, kLine)) << line;
    }
}

TEST(LogTargets, GetReturnsOneLoggerPerTarget) {
    EXPECT_EQ(get("a::b"), get("a::b"));
    EXPECT_NE(get("a::b"), get("a::c"));
    EXPECT_EQ(get(kTargetIbkr)->name(), "tapewell::ibkr");
}

}  // namespace
}  // namespace tapewell::log
