#include "picture/heatmap_scene.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <limits>
#include <map>
#include <tuple>

namespace tapewell::picture {
namespace {

// Resting book shown beyond the highest ask and lowest bid of the range: a
// share of the range's span, at least this many ticks, as far as the book
// reaches.
constexpr std::int64_t kMinMarginTicks = 10;
constexpr double kMarginShare = 0.15;
// Trades of one side and row within this many pixels of time are one bubble.
constexpr double kBubbleGroupPx = 4;
// The window's rows at its default zoom, and how much larger than its
// bubbles a picture's can be.
constexpr double kWindowRowPx = 3;
constexpr double kMaxBubbleScale = 2.5;
// Up to this many bubbles get the full largest radius; with n more, it
// shrinks by sqrt(kBubblesAtFullSize / n), to no less than this share.
constexpr double kBubblesAtFullSize = 150;
constexpr double kCrowdedBubbleShare = 0.2;
// Labels at least this far apart, in units of the font size.
constexpr double kTimeLabelSpacing = 8.5;
constexpr double kPriceLabelSpacing = 2.2;

int decimals_of(double tick) {
    for (int d = 0; d <= 8; ++d) {
        const double scaled = tick * std::pow(10.0, d);
        if (std::abs(scaled - std::round(scaled)) < 1e-6 * std::max(1.0, scaled)) return d;
    }
    return 8;
}

std::tm local_tm(std::int64_t ms) {
    const auto t = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

enum class Clock { DateTime, Seconds, Minutes, SecondsZone };

std::string format_local(std::int64_t ms, Clock clock) {
    const std::tm tm = local_tm(ms);
    std::array<char, 64> buf{};
    std::size_t n = 0;
    switch (clock) {
        case Clock::DateTime:
            n = std::strftime(buf.data(), buf.size(), "%Y-%m-%d   %H:%M:%S", &tm);
            break;
        case Clock::Seconds:
            n = std::strftime(buf.data(), buf.size(), "%H:%M:%S", &tm);
            break;
        case Clock::Minutes:
            n = std::strftime(buf.data(), buf.size(), "%H:%M", &tm);
            break;
        case Clock::SecondsZone:
            n = std::strftime(buf.data(), buf.size(), "%H:%M:%S %Z", &tm);
            break;
    }
    return std::string(buf.data(), n);
}

// The bounds of what a column shows that the price range must cover.
struct PriceSpan {
    std::int64_t lo = std::numeric_limits<std::int64_t>::max();
    std::int64_t hi = std::numeric_limits<std::int64_t>::min();
    bool any() const { return lo <= hi; }
    void add(std::int64_t t) {
        lo = std::min(lo, t);
        hi = std::max(hi, t);
    }
};

// Walks the columns that hold during [from, to): each with the time span it
// holds, clipped to the range (the column in effect at `from` included).
template <class Each>
void for_each_held(const HistorySource& history, std::int64_t from, std::int64_t to, Each each) {
    if (!history.first_ms || !history.scan) return;
    std::optional<HistoryColumn> held;
    const auto flush = [&](std::int64_t until) {
        if (!held) return;
        const std::int64_t start = std::max(held->time_ms, from);
        const std::int64_t end = std::min(until, to);
        if (end > start || (held->time_ms >= from && held->time_ms < to)) {
            each(*held, start, std::max(start, end));
        }
    };
    history.scan(*history.first_ms, to - 1, [&](const HistoryColumn& c) {
        flush(c.time_ms);
        held = c;
        return true;
    });
    flush(to);
}

std::vector<AxisLabel> time_labels(const SceneLayout& l, std::int64_t from, std::int64_t to) {
    static constexpr std::array<std::int64_t, 17> kSteps{
        1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200};
    const double span_s = static_cast<double>(to - from) / 1000.0;
    const double min_px = kTimeLabelSpacing * l.font_px;
    std::int64_t step = kSteps.back();
    for (std::int64_t s : kSteps) {
        if (static_cast<double>(s) / span_s * l.plot.w >= min_px) {
            step = s;
            break;
        }
    }
    // Steps are aligned to the local clock (10:15, 10:30, ...), whatever the zone.
    const long offset = local_tm(from).tm_gmtoff;
    const std::int64_t from_s = from / 1000;
    std::int64_t t = ((from_s + offset + step - 1) / step) * step - offset;
    std::vector<AxisLabel> out;
    const Clock format = step < 60 ? Clock::Seconds : Clock::Minutes;
    for (; t * 1000 < to; t += step) {
        if (t * 1000 < from) continue;
        const double x = l.plot.x + static_cast<double>(t * 1000 - from) /
                                        static_cast<double>(to - from) * l.plot.w;
        out.push_back({x, format_local(t * 1000, format)});
    }
    return out;
}

std::vector<AxisLabel> price_labels(const HeatmapScene& s) {
    const std::int64_t ticks = s.hi_tick - s.lo_tick + 1;
    const double px_per_tick = s.layout.plot.h / static_cast<double>(ticks);
    const double min_px = kPriceLabelSpacing * s.layout.font_px;
    std::int64_t step = 1;
    for (std::int64_t decade = 1; decade < (std::int64_t{1} << 50); decade *= 10) {
        bool found = false;
        for (std::int64_t m : {1, 2, 5}) {
            if (static_cast<double>(decade * m) * px_per_tick >= min_px) {
                step = decade * m;
                found = true;
                break;
            }
        }
        if (found) break;
    }
    std::vector<AxisLabel> out;
    std::int64_t t =
        s.lo_tick >= 0 ? ((s.lo_tick + step - 1) / step) * step : -((-s.lo_tick) / step) * step;
    for (; t <= s.hi_tick; t += step) {
        // The label sits at the row's centre, as the lines and bubbles do.
        out.push_back({s.y_of_tick(t), price_text(t, s.tick)});
    }
    return out;
}

}  // namespace

SceneLayout layout_for(int width, int height) {
    SceneLayout l;
    l.width = width;
    l.height = height;
    const double scale = std::clamp(static_cast<double>(height) / 900.0, 0.75, 4.0);
    l.font_px = std::round(13 * scale);
    const double margin = std::round(8 * scale);
    const double title_h = std::round(30 * scale);
    const double time_h = std::round(26 * scale);
    const double axis_w = std::round(72 * scale);
    const double profile_w = std::round(std::max(60.0, 0.12 * width));
    l.title = {0, 0, static_cast<double>(width), title_h};
    l.price_axis = {width - axis_w, title_h, axis_w, height - title_h - time_h};
    l.profile = {l.price_axis.x - profile_w, title_h, profile_w, l.price_axis.h};
    l.plot = {margin, title_h, l.profile.x - margin - margin / 2, l.price_axis.h};
    l.time_axis = {l.plot.x, title_h + l.plot.h, l.plot.w, time_h};
    return l;
}

std::string price_text(std::int64_t tick_index, double tick) {
    const int d = decimals_of(tick);
    std::array<char, 48> buf{};
    const int n =
        std::snprintf(buf.data(), buf.size(), "%.*f", d, static_cast<double>(tick_index) * tick);
    return std::string(buf.data(), static_cast<std::size_t>(std::max(n, 0)));
}

Rgb HeatmapScene::cell(int row, int bin) const {
    const std::size_t i = static_cast<std::size_t>(row) * static_cast<std::size_t>(bins) +
                          static_cast<std::size_t>(bin);
    const float b = bid[i];
    const float a = ask[i];
    if (b <= 0 && a <= 0) return look::kBackground;
    return b >= a ? step_colour(BookSide::Bid, palette_step(b, scale_ref))
                  : step_colour(BookSide::Ask, palette_step(a, scale_ref));
}

int HeatmapScene::row_of_tick(std::int64_t index) const {
    const std::int64_t ticks = hi_tick - lo_tick + 1;
    const std::int64_t off = index - lo_tick;
    if (off < 0) return -1;
    if (off >= ticks) return rows;
    return static_cast<int>(off * rows / ticks);
}

double HeatmapScene::y_of_tick(std::int64_t index) const {
    const double row_h = layout.plot.h / rows;
    return layout.plot.y + layout.plot.h - (row_of_tick(index) + 0.5) * row_h;
}

double HeatmapScene::x_of_ms(std::int64_t ms) const {
    return layout.plot.x +
           static_cast<double>(ms - from_ms) / static_cast<double>(to_ms - from_ms) * layout.plot.w;
}

HeatmapScene build_scene(const HistorySource& history, const SceneRequest& request) {
    HeatmapScene s;
    s.layout = layout_for(request.width, request.height);
    s.from_ms = request.from_ms;
    s.to_ms = std::max(request.to_ms, request.from_ms + 1);
    s.tick = history.tick;
    s.title = history.symbol + "   " + format_local(s.from_ms, Clock::DateTime) + " - " +
              format_local(s.to_ms, Clock::SecondsZone);
    s.time_labels = time_labels(s.layout, s.from_ms, s.to_ms);

    // Pass 1: the price range.
    PriceSpan quotes;
    PriceSpan levels;
    for_each_held(history, s.from_ms, s.to_ms,
                  [&](const HistoryColumn& c, std::int64_t, std::int64_t) {
                      if (c.best_bid) quotes.add(*c.best_bid);
                      if (c.best_ask) quotes.add(*c.best_ask);
                      for (const auto& t : c.trades) {
                          if (t.time_ms >= s.from_ms && t.time_ms < s.to_ms)
                              quotes.add(t.price_ticks);
                      }
                      for (const auto& l : c.bids) levels.add(l.price_ticks);
                      for (const auto& l : c.asks) levels.add(l.price_ticks);
                  });
    const PriceSpan span = quotes.any() ? quotes : levels;
    if (!span.any()) return s;  // nothing to draw: an empty scene
    const std::int64_t margin = std::max(
        kMinMarginTicks, static_cast<std::int64_t>(
                             std::ceil(kMarginShare * static_cast<double>(span.hi - span.lo))));
    // The margin shows resting book: none where the book holds nothing.
    s.lo_tick = span.lo - margin;
    s.hi_tick = span.hi + margin;
    if (levels.any()) {
        s.lo_tick = std::min(span.lo, std::max(s.lo_tick, levels.lo));
        s.hi_tick = std::max(span.hi, std::min(s.hi_tick, levels.hi));
    }
    if (s.hi_tick - s.lo_tick < 2 * kMinMarginTicks) {  // a thin book: still a readable axis
        const std::int64_t mid = span.lo + (span.hi - span.lo) / 2;
        s.lo_tick = std::min(s.lo_tick, mid - kMinMarginTicks);
        s.hi_tick = std::max(s.hi_tick, mid + kMinMarginTicks);
    }
    const std::int64_t ticks = s.hi_tick - s.lo_tick + 1;
    s.bins = std::max(1, static_cast<int>(s.layout.plot.w));
    s.rows = static_cast<int>(
        std::min<std::int64_t>(ticks, std::max(1, static_cast<int>(s.layout.plot.h))));
    s.price_labels = price_labels(s);

    const std::size_t cells = static_cast<std::size_t>(s.rows) * static_cast<std::size_t>(s.bins);
    s.bid.assign(cells, 0.0F);
    s.ask.assign(cells, 0.0F);
    s.best_bid_y.assign(static_cast<std::size_t>(s.bins), std::nullopt);
    s.best_ask_y.assign(static_cast<std::size_t>(s.bins), std::nullopt);
    s.profile.assign(static_cast<std::size_t>(s.rows), ProfileRow{});
    std::map<std::int64_t, std::int64_t> volume_at;  // tick -> total, for the point of control
    struct Group {
        std::int64_t size = 0;
        double x_weighted = 0;
    };
    std::map<std::tuple<std::int64_t, int, TradeSide>, Group> groups;

    const double bin_ms = static_cast<double>(s.to_ms - s.from_ms) / s.bins;
    const auto add_levels = [&](std::vector<float>& grid, const std::vector<HistoryLevel>& lv,
                                int b0, int b1, double x0, double x1) {
        for (const auto& l : lv) {
            const int row = s.row_of_tick(l.price_ticks);
            if (row < 0 || row >= s.rows) continue;
            float* line =
                grid.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(s.bins);
            for (int b = b0; b <= b1; ++b) {
                const double w = std::min(x1, b + 1.0) - std::max(x0, static_cast<double>(b));
                if (w > 0) line[b] += static_cast<float>(w * static_cast<double>(l.size));
            }
        }
    };

    // Pass 2: cells, lines, bubbles, profile, marks.
    for_each_held(
        history, s.from_ms, s.to_ms,
        [&](const HistoryColumn& c, std::int64_t start, std::int64_t end) {
            const double x0 = static_cast<double>(start - s.from_ms) / bin_ms;
            const double x1 = static_cast<double>(end - s.from_ms) / bin_ms;
            const int b0 = std::clamp(static_cast<int>(std::floor(x0)), 0, s.bins - 1);
            const int b1 = std::clamp(static_cast<int>(std::ceil(x1)) - 1, b0, s.bins - 1);
            if (end > start) {
                add_levels(s.bid, c.bids, b0, b1, x0, x1);
                add_levels(s.ask, c.asks, b0, b1, x0, x1);
                const auto bid_y =
                    c.best_bid ? std::optional(s.y_of_tick(*c.best_bid)) : std::nullopt;
                const auto ask_y =
                    c.best_ask ? std::optional(s.y_of_tick(*c.best_ask)) : std::nullopt;
                for (int b = b0; b <= b1; ++b) {
                    s.best_bid_y[static_cast<std::size_t>(b)] = bid_y;
                    s.best_ask_y[static_cast<std::size_t>(b)] = ask_y;
                }
            }
            if (c.mark != HistoryMark::None && c.time_ms >= s.from_ms && c.time_ms < s.to_ms) {
                s.marks.push_back({s.x_of_ms(c.time_ms), c.mark});
            }
            for (const auto& t : c.trades) {
                if (t.time_ms < s.from_ms || t.time_ms >= s.to_ms || t.size <= 0) continue;
                const int row = s.row_of_tick(t.price_ticks);
                if (row < 0 || row >= s.rows) continue;
                ++s.trades;
                // The publisher keeps no trade above kMaxTradeSize shares,
                // so these sums stay exact for all a history's budget holds;
                // they saturate rather than wrap all the same.
                auto& p = s.profile[static_cast<std::size_t>(row)];
                std::int64_t& by_side = t.side == TradeSide::Buy    ? p.buy
                                        : t.side == TradeSide::Sell ? p.sell
                                                                    : p.other;
                by_side = saturating_add(by_side, t.size);
                std::int64_t& at_price = volume_at[t.price_ticks];
                at_price = saturating_add(at_price, t.size);
                const double x = s.x_of_ms(t.time_ms);
                auto& g = groups[{
                    static_cast<std::int64_t>(std::floor((x - s.layout.plot.x) / kBubbleGroupPx)),
                    row, t.side}];
                g.size = saturating_add(g.size, t.size);
                g.x_weighted += x * static_cast<double>(t.size);
            }
        });

    // Cells: the time-weighted sums over a bin are its average size.
    std::vector<float> stronger(cells);
    for (std::size_t i = 0; i < cells; ++i) stronger[i] = std::max(s.bid[i], s.ask[i]);
    s.scale_ref = positive_percentile(std::move(stronger), look::kScalePercentile);

    std::int64_t best = 0;
    for (const auto& [tick, volume] : volume_at) {
        if (volume > best) {  // ascending ticks: the lowest wins a tie
            best = volume;
            s.poc_tick = tick;
        }
    }

    // The window's radii for its rows of kWindowRowPx; taller rows get
    // larger bubbles (by the square root, at most kMaxBubbleScale times),
    // and many bubbles (a long range) smaller ones, so the book stays
    // visible between them.
    const double crowd = std::clamp(
        std::sqrt(kBubblesAtFullSize / std::max(1.0, static_cast<double>(groups.size()))),
        kCrowdedBubbleShare, 1.0);
    const double row_px = s.layout.plot.h / s.rows;
    const double scale = crowd * std::clamp(std::sqrt(row_px / kWindowRowPx), 1.0, kMaxBubbleScale);
    for (const auto& [key, g] : groups) {
        const auto& [slot, row, side] = key;
        Bubble b;
        b.x = g.x_weighted / static_cast<double>(g.size);
        b.y = s.layout.plot.y + s.layout.plot.h - (row + 0.5) * (s.layout.plot.h / s.rows);
        b.size = g.size;
        b.side = side;
        b.radius = bubble_radius(static_cast<double>(g.size), scale);
        s.bubbles.push_back(b);
    }
    // Small ones first, so that a large print is never hidden; ties keep the
    // map's order (time, row, side), so the order is always the same.
    std::stable_sort(s.bubbles.begin(), s.bubbles.end(),
                     [](const Bubble& a, const Bubble& b) { return a.size < b.size; });
    return s;
}

}  // namespace tapewell::picture
