// HeatmapScene: everything a heatmap picture shows, reduced from the book's
// history to the picture's pixels, with no drawing library involved (the
// painter, heatmap_painter.hpp, only draws it).
//
// Time runs left to right over the plot, one bin per pixel column; price
// runs bottom to top, one grid row per tick (or several ticks per row when
// the range holds more ticks than the plot has pixel rows). A cell is the
// size resting there averaged over its bin's time (a column holds until the
// next one). The best bid and ask are those at the end of each bin. Trades
// become bubbles: the trades of one side at one grid row within a few pixels
// of time are one bubble of their total size. The volume profile sums the
// trades of the range per grid row by side; the point of control is the
// price (tick) with the largest total, the lowest on a tie.
//
// The price range covers every best bid and ask and every trade of the time
// range, plus a margin of resting book on both sides (as far as the book
// reaches). Pure: the same history
// and request always give the same scene. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/book.hpp"
#include "picture/heatmap_look.hpp"
#include "picture/history_columns.hpp"

namespace tapewell::picture {

struct Rect {
    double x = 0;
    double y = 0;
    double w = 0;
    double h = 0;
};

// Where each part goes in a picture of width x height pixels.
struct SceneLayout {
    int width = 0;
    int height = 0;
    double font_px = 13;  // label text size
    Rect title;           // top line: symbol, date, time range
    Rect plot;            // the heatmap
    Rect profile;         // volume profile bars, right of the plot, same price axis
    Rect price_axis;      // price labels, right of the profile
    Rect time_axis;       // time labels, under the plot
};

SceneLayout layout_for(int width, int height);

struct AxisLabel {
    double pos = 0;  // x (time axis) or y (price axis) in pixels
    std::string text;
};

struct Bubble {
    double x = 0;  // centre, pixels
    double y = 0;
    double radius = 0;
    std::int64_t size = 0;  // shares
    TradeSide side = TradeSide::None;
};

struct ProfileRow {
    std::int64_t buy = 0;
    std::int64_t sell = 0;
    std::int64_t other = 0;
    std::int64_t total() const { return saturating_add(saturating_add(buy, sell), other); }
};

struct SceneMark {
    double x = 0;
    HistoryMark mark = HistoryMark::None;
};

struct HeatmapScene {
    SceneLayout layout;
    std::string title;
    std::int64_t from_ms = 0;
    std::int64_t to_ms = 0;
    double tick = 0.01;
    std::int64_t lo_tick = 0;  // lowest price shown (tick index), inclusive
    std::int64_t hi_tick = 0;  // highest, inclusive
    int bins = 0;              // time bins (= the plot's width in pixels)
    int rows = 0;              // grid rows, bottom (0) to top
    // rows x bins average resting size, row-major from the bottom row.
    std::vector<float> bid;
    std::vector<float> ask;
    double scale_ref = 0;  // the size that gets full colour (look::kScalePercentile)
    // Per bin: the best bid and ask at the bin's end as a y in pixels (none:
    // that side was empty, or no column yet).
    std::vector<std::optional<double>> best_bid_y;
    std::vector<std::optional<double>> best_ask_y;
    std::vector<Bubble> bubbles;      // in drawing order: smaller first
    std::vector<ProfileRow> profile;  // per grid row, bottom to top
    std::optional<std::int64_t> poc_tick;
    std::vector<SceneMark> marks;
    std::vector<AxisLabel> price_labels;
    std::vector<AxisLabel> time_labels;
    std::uint64_t trades = 0;  // trades in the range
    bool empty() const { return bins == 0 || rows == 0; }

    // The cell's colour: the side with more size there, its palette step.
    Rgb cell(int row, int bin) const;
    // The y (pixels) of the middle of the grid row holding `tick`.
    double y_of_tick(std::int64_t index) const;
    // The grid row holding `tick` (may be outside 0..rows-1).
    int row_of_tick(std::int64_t index) const;
    // The x (pixels) of a moment.
    double x_of_ms(std::int64_t ms) const;
};

struct SceneRequest {
    int width = 1600;
    int height = 900;
    std::int64_t from_ms = 0;  // the range drawn, [from_ms, to_ms)
    std::int64_t to_ms = 0;    // > from_ms
};

// Reads the history twice (price range, then cells) over the columns up to
// to_ms (the one in effect at from_ms included) and reduces it.
HeatmapScene build_scene(const HistorySource& history, const SceneRequest& request);

// The price of a tick index as text with the tick's decimals ("120.45").
std::string price_text(std::int64_t tick_index, double tick);

}  // namespace tapewell::picture
