// Pictures of a recording: the command line's picture options, the time
// range, the scene reduced from a history, its PNG and the file that is
// never replaced.
#include <cairo.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "picture/heatmap_painter.hpp"
#include "picture/heatmap_request.hpp"
#include "picture/heatmap_scene.hpp"
#include "picture/new_file.hpp"
#include "picture/time_range.hpp"

namespace {

using namespace tapewell::picture;

// cairo's font caches live for the process: freed at its end for the leak checker.
class DrawingCaches : public ::testing::Environment {
  public:
    void TearDown() override { release_drawing_caches(); }
};
const auto* const kCaches = ::testing::AddGlobalTestEnvironment(new DrawingCaches);
using Args = std::vector<std::string>;

TEST(HeatmapOptions, TakenOutOfTheCommandLine) {
    struct Case {
        Args args;
        Args rest;  // what the session's parser then reads
        std::optional<HeatmapRequest> want;
    };
    const Case cases[] = {
        {{"--replay", "a.dgrec"}, {"--replay", "a.dgrec"}, std::nullopt},
        {{"--replay", "a.dgrec", "--heatmap", "out.png"},
         {"--replay", "a.dgrec"},
         HeatmapRequest{"out.png", std::nullopt, std::nullopt, {}}},
        {{"--heatmap=o.png", "--from", "09:30:00", "--to=10:00:00", "--size", "800x600", "--replay",
          "r"},
         {"--replay", "r"},
         HeatmapRequest{"o.png", "09:30:00", "10:00:00", {800, 600}}},
        // Another option's value is its own, whatever it looks like.
        {{"--replay", "--from", "--heatmap", "x.png", "--depth", "9"},
         {"--replay", "--from", "--depth", "9"},
         HeatmapRequest{"x.png", std::nullopt, std::nullopt, {}}},
        {{"--heatmap", "x.png", "--size", "1920X1080"},
         {},
         HeatmapRequest{"x.png", {}, {}, {1920, 1080}}},
    };
    for (const auto& c : cases) {
        Args args = c.args;
        auto got = take_heatmap_options(args);
        ASSERT_TRUE(got.ok()) << c.args.size() << ": " << got.error().text;
        EXPECT_EQ(*got, c.want);
        EXPECT_EQ(args, c.rest);
    }
}

TEST(HeatmapOptions, RefusesWhatCannotBeMeant) {
    struct Case {
        Args args;
        const char* error;
    };
    const Case cases[] = {
        {{"--heatmap", "a.png", "--heatmap", "b.png"}, "--heatmap: given twice"},
        {{"--replay", "r", "--heatmap"}, "--heatmap: a value is required"},
        {{"--heatmap="}, "--heatmap: a file name is required"},
        {{"--from", "09:30:00", "--replay", "r"}, "--from goes with --heatmap"},
        {{"--size", "800x600"}, "--size goes with --heatmap"},
        {{"--heatmap", "a.png", "--size", "800"}, "--size 800: expected WIDTHxHEIGHT"},
        {{"--heatmap", "a.png", "--size", "-800x600"}, "expected WIDTHxHEIGHT"},
        {{"--heatmap", "a.png", "--size", "0x0"}, "the width must be 480 to 7680"},
        {{"--heatmap", "a.png", "--size", "100000x600"}, "the width must be"},
        {{"--heatmap", "a.png", "--size", "800x5000"}, "the height"},
    };
    for (const auto& c : cases) {
        Args args = c.args;
        auto got = take_heatmap_options(args);
        ASSERT_FALSE(got.ok()) << c.error;
        EXPECT_NE(got.error().text.find(c.error), std::string::npos) << got.error().text;
    }
}

// ms of a local time on 2 March 2026, whatever TZ says.
std::int64_t local_ms(int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&tm)) * 1000;
}

TEST(TimeRange, LocalTimesOfTheRecording) {
    const std::int64_t first = local_ms(2, 9, 30, 0) + 250;
    const std::int64_t end = local_ms(2, 16, 0, 0);
    using Opt = std::optional<std::string>;
    struct Case {
        Opt from;
        Opt to;
        std::optional<TimeRange> want;  // none: an error
        const char* error;
    };
    const Case cases[] = {
        {{}, {}, TimeRange{first, end}, nullptr},
        {"10:00:00", "10:30:00", TimeRange{local_ms(2, 10, 0, 0), local_ms(2, 10, 30, 0)}, nullptr},
        {"08:00:00", {}, TimeRange{first, end}, nullptr},  // before the start: from the start
        {{}, "17:00:00", TimeRange{first, end}, nullptr},  // after the end: to the end
        {"16:00:00", {}, {}, "--from 16:00:00 is after the recording's end (16:00:00 local time)"},
        {"17:00:00", {}, {}, "is after the recording's end"},
        {{}, "09:00:00", {}, "--to 09:00:00 is not after the recording's start (09:30:00"},
        {"11:00:00", "10:00:00", {}, "--to 10:00:00 is not after --from 11:00:00"},
        {"11:00:00", "11:00:00", {}, "is not after --from"},
        {"9:30", {}, {}, "--from 9:30: expected a time of day HH:MM:SS"},
        {{}, "25:00:00", {}, "--to 25:00:00: expected a time of day HH:MM:SS"},
    };
    for (const auto& c : cases) {
        auto got = resolve_time_range(c.from, c.to, first, end);
        const std::string name = c.from.value_or("-") + " " + c.to.value_or("-");
        if (c.want) {
            ASSERT_TRUE(got.ok()) << name << ": " << got.error().text;
            EXPECT_EQ(*got, *c.want) << name;
        } else {
            ASSERT_FALSE(got.ok()) << name;
            EXPECT_NE(got.error().text.find(c.error), std::string::npos) << got.error().text;
        }
    }
    // Across midnight, --to is the first such time after --from.
    auto night =
        resolve_time_range("23:00:00", "01:00:00", local_ms(2, 22, 0, 0), local_ms(3, 2, 0, 0));
    ASSERT_TRUE(night.ok()) << night.error().text;
    EXPECT_EQ(*night, (TimeRange{local_ms(2, 23, 0, 0), local_ms(3, 1, 0, 0)}));
}

TEST(TimeRange, ReadsTheTimeZone) {
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    const std::int64_t first = 1'772'460'000'000;  // 2026-03-02 14:00:00 UTC
    const std::int64_t end = first + 4 * 3600'000;
    setenv("TZ", "UTC", 1);
    tzset();
    auto utc = resolve_time_range("15:00:00", {}, first, end);
    setenv("TZ", "America/New_York", 1);
    tzset();
    auto ny = resolve_time_range("10:00:00", {}, first, end);  // 15:00 UTC, EST
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    ASSERT_TRUE(utc.ok() && ny.ok());
    EXPECT_EQ(utc->from_ms, first + 3600'000);
    EXPECT_EQ(ny->from_ms, first + 3600'000);
}

// A small history: two columns half a second apart, on a grid of 0.01.
constexpr std::int64_t kT0 = 1'765'900'000'000;

std::vector<HistoryColumn> small_history() {
    HistoryColumn a;
    a.time_ms = kT0;
    a.best_bid = 10000;
    a.best_ask = 10001;
    a.bids = {{10000, 500}, {9999, 300}};
    a.asks = {{10001, 400}};
    a.trades = {{kT0 + 50, 10001, 200, TradeSide::Buy}};
    HistoryColumn b;
    b.time_ms = kT0 + 500;
    b.best_bid = 10000;
    b.best_ask = 10002;
    b.bids = {{10000, 1000}};
    b.asks = {{10002, 600}};
    b.trades = {{kT0 + 600, 10000, 300, TradeSide::Sell},
                {kT0 + 601, 10000, 100, TradeSide::Sell},
                {kT0 + 900, 10002, 400, TradeSide::None}};
    b.mark = HistoryMark::Reset;
    return {a, b};
}

HistorySource source_of(const std::vector<HistoryColumn>& columns) {
    HistorySource s;
    s.symbol = "NVDA";
    s.tick = 0.01;
    if (!columns.empty()) {
        s.first_ms = columns.front().time_ms;
        s.last_ms = columns.back().time_ms;
    }
    s.scan = [&columns](std::int64_t from, std::int64_t to,
                        const std::function<bool(const HistoryColumn&)>& each) {
        for (const auto& c : columns) {
            if (c.time_ms >= from && c.time_ms <= to && !each(c)) return;
        }
    };
    return s;
}

TEST(HeatmapScene, ReducesTheHistoryToThePicture) {
    const auto columns = small_history();
    const HeatmapScene s = build_scene(source_of(columns), {1600, 900, kT0, kT0 + 1000});
    ASSERT_FALSE(s.empty());
    // Every quote and trade; the book reaches no further, but the axis shows
    // ten ticks either side of the middle.
    EXPECT_EQ(s.lo_tick, 10001 - 10);
    EXPECT_EQ(s.hi_tick, 10001 + 10);
    EXPECT_EQ(s.rows, 21);
    const auto at = [&](const std::vector<float>& grid, std::int64_t tick, int bin) {
        return grid[static_cast<std::size_t>(s.row_of_tick(tick) * s.bins + bin)];
    };
    // A column holds until the next: each bin is the size averaged over its time.
    EXPECT_FLOAT_EQ(at(s.bid, 10000, 0), 500);
    EXPECT_FLOAT_EQ(at(s.bid, 10000, s.bins - 1), 1000);
    EXPECT_FLOAT_EQ(at(s.bid, 9999, s.bins - 1), 0);  // not carried past the next column
    EXPECT_FLOAT_EQ(at(s.ask, 10002, s.bins - 1), 600);
    const int half = s.bins / 2;
    if (s.bins % 2 == 1) {  // the bin holding 500 ms: a half of each
        EXPECT_NEAR(at(s.bid, 10000, half), 750, 1);
    }
    EXPECT_EQ(s.best_ask_y[0], s.y_of_tick(10001));
    EXPECT_EQ(s.best_ask_y[static_cast<std::size_t>(s.bins - 1)], s.y_of_tick(10002));

    // Two sells a millisecond apart are one bubble; sides kept; small first.
    ASSERT_EQ(s.bubbles.size(), 3U);
    EXPECT_EQ(s.bubbles[0].size, 200);
    EXPECT_EQ(s.bubbles[0].side, TradeSide::Buy);
    EXPECT_EQ(s.bubbles[1].size, 400);
    EXPECT_EQ(s.bubbles[2].size, 400);
    EXPECT_NEAR(s.bubbles[0].x, s.x_of_ms(kT0 + 50), 1e-9);
    EXPECT_EQ(s.bubbles[0].y, s.y_of_tick(10001));
    EXPECT_EQ(s.trades, 4U);

    // 400 at 100.00 and 400 at 100.02: the lower price is the point of control.
    ASSERT_TRUE(s.poc_tick);
    EXPECT_EQ(*s.poc_tick, 10000);
    const auto& row = s.profile[static_cast<std::size_t>(s.row_of_tick(10000))];
    EXPECT_EQ(row.sell, 400);
    EXPECT_EQ(row.buy, 0);
    EXPECT_EQ(s.profile[static_cast<std::size_t>(s.row_of_tick(10002))].other, 400);

    ASSERT_EQ(s.marks.size(), 1U);
    EXPECT_EQ(s.marks[0].mark, HistoryMark::Reset);
    EXPECT_NEAR(s.marks[0].x, s.x_of_ms(kT0 + 500), 1e-9);
}

TEST(HeatmapScene, ARangeStartsWithTheColumnInEffect) {
    const auto columns = small_history();
    const HeatmapScene s = build_scene(source_of(columns), {1600, 900, kT0 + 200, kT0 + 400});
    ASSERT_FALSE(s.empty());
    EXPECT_FLOAT_EQ(s.bid[static_cast<std::size_t>(s.row_of_tick(10000) * s.bins)], 500);
    EXPECT_TRUE(s.bubbles.empty());  // the trade at 50 ms is before the range
    EXPECT_FALSE(s.poc_tick);
    EXPECT_TRUE(s.marks.empty());
}

TEST(HeatmapScene, ManyTicksShareAPixelRow) {
    HistoryColumn c;
    c.time_ms = kT0;
    c.best_bid = 0;
    c.best_ask = 20000;  // 20,001 ticks on a plot of a few hundred pixels
    c.bids = {{0, 100}, {1, 100}};
    c.asks = {{20000, 50}};
    const std::vector<HistoryColumn> columns{c};
    const HeatmapScene s = build_scene(source_of(columns), {480, 270, kT0, kT0 + 100});
    EXPECT_LE(s.rows, static_cast<int>(s.layout.plot.h));
    EXPECT_EQ(s.row_of_tick(0), s.row_of_tick(1));
    EXPECT_FLOAT_EQ(s.bid[static_cast<std::size_t>(s.row_of_tick(0) * s.bins)], 200);
}

TEST(HeatmapLook, TheWindowsScaleAndPalette) {
    EXPECT_EQ(palette_step(0, 1000), -1);                          // nothing drawn
    EXPECT_EQ(palette_step(5000, 1000), look::kPaletteSteps - 1);  // a huge order: the top step
    EXPECT_EQ(palette_step(1000, 1000), look::kPaletteSteps - 1);
    EXPECT_EQ(palette_step(1, 1000), 3);  // ceil(log1p(1) / log1p(1000) * 32) - 1
    EXPECT_EQ(palette_step(50, 0), look::kPaletteSteps - 1);
    // The ramp's stops, at steps 10 (t = 11/32), 21 (t = 22/32) and 31 (t = 1).
    EXPECT_EQ(step_colour(BookSide::Bid, 31), (Rgb{140, 255, 180}));
    EXPECT_EQ(step_colour(BookSide::Ask, 31), (Rgb{255, 160, 150}));
    EXPECT_EQ(step_colour(BookSide::Bid, 0), (Rgb{13, 21, 17}));    // just off the background
    EXPECT_EQ(positive_percentile({0, 0, 5, 1, 3, 2, 4}, 0.8), 5);  // sorted[floor(0.8 * 5)]
    EXPECT_EQ(positive_percentile({0, 0, 5, 1, 3, 2, 4}, 0.5), 3);
    EXPECT_EQ(positive_percentile({0, 0}, 0.9), 0);
    // The area follows the size, within the window's radii.
    EXPECT_NEAR(bubble_radius(10'000, 1), 12, 1e-12);
    EXPECT_NEAR(bubble_radius(2'500, 1), 6, 1e-12);
    EXPECT_EQ(bubble_radius(1, 1), look::kBubbleMinRadius);
    EXPECT_EQ(bubble_radius(1e9, 1), look::kBubbleMaxRadius);
    EXPECT_EQ(bubble_radius(1e9, 0.5), look::kBubbleMaxRadius / 2);
}

// The window's Map pane and the picture look alike: both hold their look to
// tests/support/heatmap_look.json (the page's side: tests/page/heatmap_look.test.mjs),
// colours written as the page writes them.
TEST(HeatmapLook, IsTheWindowsLook) {
    std::ifstream file(DG_SOURCE_DIR "/tests/support/heatmap_look.json");
    const auto window = nlohmann::json::parse(file);
    const auto hex = [](Rgb c) { return fmt::format("#{:02x}{:02x}{:02x}", c.r, c.g, c.b); };
    const auto css = [](Rgba c) {
        return fmt::format("rgba({}, {}, {}, {:.2f})", c.rgb.r, c.rgb.g, c.rgb.b, c.alpha);
    };
    const nlohmann::json colours = {
        {"background", hex(look::kBackground)},
        {"axis", hex(look::kAxis)},
        {"axisText", hex(look::kAxisText)},
        {"grid", hex(look::kGrid)},
        {"bestBid", hex(look::kBestBid)},
        {"bestAsk", hex(look::kBestAsk)},
        {"marks",
         {{"reset", hex(look::kMarkReset)},
          {"reconnect", hex(look::kMarkReconnect)},
          {"resubscribe", hex(look::kMarkResubscribe)}}},
        {"trade",
         {{"buy", css(look::kBuyFill)},
          {"sell", css(look::kSellFill)},
          {"", css(look::kNoSideFill)}}},
        {"tradeEdge",
         {{"buy", hex(look::kBuyEdge)},
          {"sell", hex(look::kSellEdge)},
          {"", hex(look::kNoSideEdge)}}},
        {"profile",
         {{"buy", css(look::kProfileBuy)},
          {"sell", css(look::kProfileSell)},
          {"other", css(look::kProfileOther)}}},
        {"poc", hex(look::kPoc)},
    };
    EXPECT_EQ(colours, window["colors"]);
    nlohmann::json palette = {{"bid", nlohmann::json::array()}, {"ask", nlohmann::json::array()}};
    for (int step = 0; step < look::kPaletteSteps; ++step) {
        palette["bid"].push_back(hex(step_colour(BookSide::Bid, step)));
        palette["ask"].push_back(hex(step_colour(BookSide::Ask, step)));
    }
    EXPECT_EQ(palette, window["palette"]);
    EXPECT_EQ(look::kScalePercentile, window["scale_percentile"].get<double>());
    for (const auto& c : window["steps"]) {
        EXPECT_EQ(palette_step(c[0].get<double>(), c[1].get<double>()), c[2].get<int>()) << c;
    }
    for (const auto& c : window["percentiles"]) {
        EXPECT_EQ(positive_percentile(c[0].get<std::vector<float>>(), look::kScalePercentile),
                  c[1].get<double>())
            << c;
    }
    // The window's radii are the picture's at scale 1.
    for (const auto& c : window["radii"]) {
        EXPECT_NEAR(bubble_radius(c[0].get<double>(), 1), c[1].get<double>(), 1e-9) << c;
    }
}

struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;
    Rgb at(double x, double y) const {
        const std::uint32_t p =
            pixels[static_cast<std::size_t>(static_cast<int>(y) * width + static_cast<int>(x))];
        return Rgb{static_cast<std::uint8_t>(p >> 16), static_cast<std::uint8_t>(p >> 8),
                   static_cast<std::uint8_t>(p)};
    }
};

Image decode_png(const std::string& png) {
    struct Reader {
        const std::string* bytes;
        std::size_t at = 0;
    } reader{&png};
    cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(
        [](void* closure, unsigned char* data, unsigned int length) {
            auto* r = static_cast<Reader*>(closure);
            if (r->bytes->size() - r->at < length) return CAIRO_STATUS_READ_ERROR;
            std::memcpy(data, r->bytes->data() + r->at, length);
            r->at += length;
            return CAIRO_STATUS_SUCCESS;
        },
        &reader);
    Image image;
    if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
        image.width = cairo_image_surface_get_width(surface);
        image.height = cairo_image_surface_get_height(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        const unsigned char* data = cairo_image_surface_get_data(surface);
        for (int y = 0; y < image.height; ++y) {
            const auto* line = reinterpret_cast<const std::uint32_t*>(data + y * stride);
            image.pixels.insert(image.pixels.end(), line, line + image.width);
        }
    }
    cairo_surface_destroy(surface);
    return image;
}

TEST(HeatmapPainter, DrawsTheSceneTheSameEveryTime) {
    const auto columns = small_history();
    const HeatmapScene s = build_scene(source_of(columns), {960, 540, kT0, kT0 + 1000});
    auto png = paint_png(s);
    ASSERT_TRUE(png.ok()) << png.error().text;
    auto again = paint_png(build_scene(source_of(columns), {960, 540, kT0, kT0 + 1000}));
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(*png == *again);

    const Image image = decode_png(*png);
    ASSERT_EQ(image.width, 960);
    ASSERT_EQ(image.height, 540);
    const double row_h = s.layout.plot.h / s.rows;
    const double x = s.layout.plot.x + 5.5;  // off the time grid lines
    // Off the row's centre line, where the grid and the quote lines are drawn.
    const auto cell_px = [&](std::int64_t tick) {
        return image.at(x, s.y_of_tick(tick) + row_h / 4);
    };
    EXPECT_EQ(cell_px(10000), s.cell(s.row_of_tick(10000), 5));
    EXPECT_EQ(cell_px(10001), s.cell(s.row_of_tick(10001), 5));
    EXPECT_GT(cell_px(10000).g, cell_px(10000).r);  // a bid
    EXPECT_GT(cell_px(10001).r, cell_px(10001).g);  // an ask
    EXPECT_EQ(cell_px(10005), look::kBackground);   // nothing rests there
    // The volume profile's bar at the point of control is the sells' red over the background.
    const Rgb bar = image.at(s.layout.profile.x + s.layout.profile.w / 2, s.y_of_tick(10000) + 1);
    EXPECT_EQ(bar, (Rgb{96, 28, 28}));
}

TEST(HeatmapPainter, AnEmptyHistoryIsAPictureSayingSo) {
    const std::vector<HistoryColumn> none;
    const HeatmapScene s = build_scene(source_of(none), {800, 450, kT0, kT0 + 1000});
    EXPECT_TRUE(s.empty());
    auto png = paint_png(s);
    ASSERT_TRUE(png.ok());
    EXPECT_EQ(decode_png(*png).width, 800);
}

class NewFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("picture_test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    static std::string read(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::size_t entries() const {
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir_),
                                                      std::filesystem::directory_iterator()));
    }
    std::filesystem::path dir_;
};

TEST_F(NewFileTest, AppearsWhole) {
    const std::string path = (dir_ / "a.png").string();
    auto file = NewFile::create(path);
    ASSERT_TRUE(file.ok()) << file.error().text;
    ASSERT_TRUE(file->write("picture").ok());
    EXPECT_FALSE(std::filesystem::exists(path));  // nothing under the name before publish
    ASSERT_TRUE(file->publish().ok());
    EXPECT_EQ(read(path), "picture");
    EXPECT_EQ(entries(), 1U);
}

TEST_F(NewFileTest, NeverReplacesAFile) {
    const std::string path = (dir_ / "a.png").string();
    std::ofstream(path) << "mine";
    auto refused = NewFile::create(path);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().text.find("a.png exists"), std::string::npos) << refused.error().text;

    // One that shows up while the picture is drawn is not replaced either.
    const std::string later = (dir_ / "b.png").string();
    auto file = NewFile::create(later);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(file->write("picture").ok());
    std::ofstream(later) << "theirs";
    auto published = file->publish();
    ASSERT_FALSE(published.ok());
    EXPECT_NE(published.error().text.find("b.png exists"), std::string::npos);
    EXPECT_EQ(read(path), "mine");
    EXPECT_EQ(read(later), "theirs");
    EXPECT_EQ(entries(), 2U);  // and no temporary file left
}

TEST_F(NewFileTest, AbandonedLeavesNothing) {
    {
        auto file = NewFile::create((dir_ / "a.png").string());
        ASSERT_TRUE(file.ok());
        ASSERT_TRUE(file->write("half").ok());
    }
    EXPECT_EQ(entries(), 0U);
    auto missing = NewFile::create((dir_ / "no" / "a.png").string());
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().text.find("No such file or directory"), std::string::npos)
        << missing.error().text;
}

}  // namespace
