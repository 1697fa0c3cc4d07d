#include "picture/heatmap_painter.hpp"

#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace tapewell::picture {
namespace {

using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;
using Context = std::unique_ptr<cairo_t, decltype(&cairo_destroy)>;

constexpr const char* kFont = "DejaVu Sans";
constexpr const char* kLabelFont = "DejaVu Sans Mono";  // axis labels: monospace, as the window's

void set_colour(cairo_t* cr, Rgb c, double alpha = 1.0) {
    cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, alpha);
}

void set_colour(cairo_t* cr, Rgba c) {
    set_colour(cr, c.rgb, c.alpha);
}

struct TradeColours {
    Rgba fill;
    Rgb edge;
};

TradeColours trade_colours(TradeSide side) {
    switch (side) {
        case TradeSide::Buy:
            return {look::kBuyFill, look::kBuyEdge};
        case TradeSide::Sell:
            return {look::kSellFill, look::kSellEdge};
        case TradeSide::None:
            break;
    }
    return {look::kNoSideFill, look::kNoSideEdge};
}

Rgb mark_colour(HistoryMark mark) {
    switch (mark) {
        case HistoryMark::Reconnect:
            return look::kMarkReconnect;
        case HistoryMark::Resubscribe:
            return look::kMarkResubscribe;
        case HistoryMark::Reset:
        case HistoryMark::None:
            break;
    }
    return look::kMarkReset;
}

// The history's own name of a mark ("reset", ...); a column without one has none.
const char* mark_text(HistoryMark mark) {
    const char* name = gui::to_text(mark);
    return name != nullptr ? name : "";
}

// The best bid and ask: one pixel, as the window, on rows that thin; two on
// taller rows (and more in a larger picture), so they read over the cells.
double quote_line_width(const HeatmapScene& s) {
    const double scale = std::max(1.0, std::round(s.layout.font_px / 13));
    return (s.layout.plot.h / s.rows >= 6 ? 2 : 1) * scale;
}

enum class Align { Left, Centre, Right };

// Text with its left, centre or right at x, kept inside [0, limit) when a
// limit is given (a time label at the plot's edge stays readable).
void text(cairo_t* cr, double x, double baseline, const std::string& s, Align align,
          double limit = 0) {
    cairo_text_extents_t e{};
    cairo_text_extents(cr, s.c_str(), &e);
    double left = align == Align::Left     ? x
                  : align == Align::Centre ? x - e.x_advance / 2
                                           : x - e.x_advance;
    if (limit > 0) left = std::clamp(left, 0.0, std::max(0.0, limit - e.x_advance));
    cairo_move_to(cr, std::round(left), std::round(baseline));
    cairo_show_text(cr, s.c_str());
}

void clip_to(cairo_t* cr, const Rect& r) {
    cairo_rectangle(cr, r.x, r.y, r.w, r.h);
    cairo_clip(cr);
}

// The cells, one image pixel per cell, stretched over the plot without
// smoothing: each tick row stays a crisp band.
Status paint_cells(cairo_t* cr, const HeatmapScene& s) {
    Surface cells(cairo_image_surface_create(CAIRO_FORMAT_RGB24, s.bins, s.rows),
                  cairo_surface_destroy);
    if (cairo_surface_status(cells.get()) != CAIRO_STATUS_SUCCESS) {
        return Error{"cannot make the image of the cells: " +
                     std::string(cairo_status_to_string(cairo_surface_status(cells.get())))};
    }
    cairo_surface_flush(cells.get());
    unsigned char* data = cairo_image_surface_get_data(cells.get());
    const int stride = cairo_image_surface_get_stride(cells.get());
    for (int row = 0; row < s.rows; ++row) {
        // The image's first line is the top row.
        auto* line = reinterpret_cast<std::uint32_t*>(
            data + static_cast<std::ptrdiff_t>((s.rows - 1 - row)) * stride);
        for (int bin = 0; bin < s.bins; ++bin) {
            const Rgb c = s.cell(row, bin);
            line[bin] = (std::uint32_t{c.r} << 16) | (std::uint32_t{c.g} << 8) | c.b;
        }
    }
    cairo_surface_mark_dirty(cells.get());

    const Rect& p = s.layout.plot;
    cairo_save(cr);
    clip_to(cr, p);
    cairo_translate(cr, p.x, p.y);
    cairo_scale(cr, p.w / s.bins, p.h / s.rows);
    cairo_set_source_surface(cr, cells.get(), 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_paint(cr);
    cairo_restore(cr);
    return ok_status();
}

void paint_grid(cairo_t* cr, const HeatmapScene& s) {
    const Rect& p = s.layout.plot;
    cairo_save(cr);
    clip_to(cr, p);
    cairo_set_line_width(cr, 1);
    set_colour(cr, look::kGrid, 0.6);
    for (const auto& l : s.price_labels) {
        cairo_move_to(cr, p.x, std::floor(l.pos) + 0.5);
        cairo_line_to(cr, p.x + p.w, std::floor(l.pos) + 0.5);
    }
    for (const auto& l : s.time_labels) {
        cairo_move_to(cr, std::floor(l.pos) + 0.5, p.y);
        cairo_line_to(cr, std::floor(l.pos) + 0.5, p.y + p.h);
    }
    cairo_stroke(cr);
    cairo_restore(cr);
}

// A step line through the value at each bin's end, with a vertical where it
// changes; a gap where a side was empty.
void paint_quote_line(cairo_t* cr, const HeatmapScene& s,
                      const std::vector<std::optional<double>>& ys, Rgb colour) {
    const Rect& p = s.layout.plot;
    const double bin_w = p.w / s.bins;
    cairo_save(cr);
    clip_to(cr, p);
    cairo_set_line_width(cr, quote_line_width(s));
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
    set_colour(cr, colour);
    bool drawing = false;
    for (int b = 0; b < s.bins; ++b) {
        const auto& y = ys[static_cast<std::size_t>(b)];
        if (!y) {
            drawing = false;
            continue;
        }
        const double x0 = p.x + b * bin_w;
        if (!drawing) {
            cairo_move_to(cr, x0, *y);
            drawing = true;
        } else {
            cairo_line_to(cr, x0, *y);
        }
        cairo_line_to(cr, x0 + bin_w, *y);
    }
    cairo_stroke(cr);
    cairo_restore(cr);
}

void paint_marks(cairo_t* cr, const HeatmapScene& s) {
    const Rect& p = s.layout.plot;
    cairo_save(cr);
    clip_to(cr, p);
    cairo_set_line_width(cr, 1);
    cairo_set_font_size(cr, s.layout.font_px * 0.85);
    for (const auto& m : s.marks) {
        set_colour(cr, mark_colour(m.mark));
        cairo_move_to(cr, std::floor(m.x) + 0.5, p.y);
        cairo_line_to(cr, std::floor(m.x) + 0.5, p.y + p.h);
        cairo_stroke(cr);
        text(cr, m.x + 3, p.y + s.layout.font_px, mark_text(m.mark), Align::Left);
    }
    cairo_restore(cr);
}

void paint_bubbles(cairo_t* cr, const HeatmapScene& s) {
    cairo_save(cr);
    clip_to(cr, s.layout.plot);
    cairo_set_line_width(cr, 1);
    for (const auto& b : s.bubbles) {
        const TradeColours c = trade_colours(b.side);
        cairo_new_path(cr);
        cairo_arc(cr, b.x, b.y, b.radius, 0, 2 * M_PI);
        set_colour(cr, c.fill);
        cairo_fill_preserve(cr);
        set_colour(cr, c.edge);
        cairo_stroke(cr);
    }
    cairo_restore(cr);
}

// Bars from the profile's right edge (beside the price axis) leftwards, as
// the window draws them at the plot's edge: buys, then sells, then no side.
void paint_profile(cairo_t* cr, const HeatmapScene& s) {
    const Rect& r = s.layout.profile;
    set_colour(cr, look::kBackground);
    cairo_rectangle(cr, r.x, r.y, r.w, r.h);
    cairo_fill(cr);

    std::int64_t most = 0;
    for (const auto& row : s.profile) most = std::max(most, row.total());
    const double row_h = r.h / s.rows;
    const double pad = std::round(s.layout.font_px / 3);
    const double room = r.w - 2 * pad;
    cairo_save(cr);
    clip_to(cr, r);
    if (most > 0) {
        const double bar_h = std::max(1.0, row_h - 1);
        for (int i = 0; i < s.rows; ++i) {
            const auto& row = s.profile[static_cast<std::size_t>(i)];
            if (row.total() == 0) continue;
            const double y = r.y + r.h - (i + 0.5) * row_h - bar_h / 2;
            double x = r.x + r.w - pad;
            for (auto [volume, colour] :
                 {std::pair{row.buy, look::kProfileBuy}, std::pair{row.sell, look::kProfileSell},
                  std::pair{row.other, look::kProfileOther}}) {
                if (volume == 0) continue;
                const double w = room * static_cast<double>(volume) / static_cast<double>(most);
                set_colour(cr, colour);
                cairo_rectangle(cr, x - w, y, w, bar_h);
                cairo_fill(cr);
                x -= w;
            }
        }
    }
    cairo_restore(cr);

    if (s.poc_tick) {
        const double y = std::floor(s.y_of_tick(*s.poc_tick)) + 0.5;
        cairo_save(cr);
        set_colour(cr, look::kPoc);
        cairo_set_line_width(cr, 1);
        cairo_move_to(cr, r.x, y);
        cairo_line_to(cr, r.x + r.w, y);
        cairo_stroke(cr);
        // Carried faintly across the heatmap, so the level reads against the book.
        const double dash[] = {6, 4};
        cairo_set_dash(cr, dash, 2, 0);
        set_colour(cr, look::kPoc, 0.45);
        cairo_move_to(cr, s.layout.plot.x, y);
        cairo_line_to(cr, s.layout.plot.x + s.layout.plot.w, y);
        cairo_stroke(cr);
        cairo_restore(cr);
    }
}

void paint_axes(cairo_t* cr, const HeatmapScene& s) {
    const SceneLayout& l = s.layout;
    const Rect& a = l.price_axis;
    set_colour(cr, look::kAxis);
    cairo_rectangle(cr, a.x, a.y, a.w, a.h);
    cairo_fill(cr);
    cairo_select_font_face(cr, kLabelFont, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, l.font_px);
    set_colour(cr, look::kAxisText);
    const double tick_len = std::round(l.font_px / 3);
    for (const auto& label : s.price_labels) {
        // The point of control's box takes its place on the axis.
        if (s.poc_tick && std::abs(label.pos - s.y_of_tick(*s.poc_tick)) < l.font_px * 1.3) {
            continue;
        }
        cairo_rectangle(cr, a.x, std::floor(label.pos), tick_len, 1);
        cairo_fill(cr);
        text(cr, a.x + tick_len * 2, label.pos + l.font_px * 0.36, label.text, Align::Left);
    }
    for (const auto& label : s.time_labels) {
        text(cr, label.pos, l.time_axis.y + l.font_px * 1.35, label.text, Align::Centre,
             l.plot.x + l.plot.w);
    }
    set_colour(cr, look::kGrid);
    cairo_set_line_width(cr, 1);
    cairo_rectangle(cr, std::floor(l.plot.x) + 0.5, std::floor(l.plot.y) + 0.5,
                    std::floor(a.x - l.plot.x) - 1, std::floor(l.plot.h) - 1);
    cairo_move_to(cr, std::floor(l.profile.x) + 0.5, l.plot.y);
    cairo_line_to(cr, std::floor(l.profile.x) + 0.5, l.plot.y + l.plot.h);
    cairo_stroke(cr);
    cairo_select_font_face(cr, kFont, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
}

// The point of control's price in a box on the price axis, over its labels.
void paint_poc_box(cairo_t* cr, const HeatmapScene& s) {
    if (!s.poc_tick) return;
    const double y = std::floor(s.y_of_tick(*s.poc_tick)) + 0.5;
    const Rect& a = s.layout.price_axis;
    const double fs = s.layout.font_px;
    set_colour(cr, look::kPoc);
    cairo_rectangle(cr, a.x + 1, std::round(y - fs * 0.7), a.w - 2, std::round(fs * 1.4));
    cairo_fill(cr);
    cairo_select_font_face(cr, kLabelFont, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, fs);
    set_colour(cr, look::kAxis);
    text(cr, a.x + std::round(fs / 3) * 2, y + fs * 0.36, price_text(*s.poc_tick, s.tick),
         Align::Left);
    cairo_select_font_face(cr, kFont, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
}

// The title, and a key of the colours at the right of the title line.
void paint_title(cairo_t* cr, const HeatmapScene& s) {
    const SceneLayout& l = s.layout;
    set_colour(cr, look::kAxis);
    cairo_rectangle(cr, l.title.x, l.title.y, l.title.w, l.title.h);
    cairo_fill(cr);
    const double baseline = l.title.h * 0.66;
    cairo_select_font_face(cr, kFont, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, l.font_px * 1.1);
    set_colour(cr, look::kText);
    text(cr, l.plot.x, baseline, s.title, Align::Left);
    cairo_select_font_face(cr, kFont, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, l.font_px);

    struct Key {
        const char* label;
        Rgba colour;
        bool round;
    };
    const Key keys[] = {
        {"bids", {step_colour(BookSide::Bid, look::kPaletteSteps * 2 / 3), 1}, false},
        {"asks", {step_colour(BookSide::Ask, look::kPaletteSteps * 2 / 3), 1}, false},
        {"buys", look::kBuyFill, true},
        {"sells", look::kSellFill, true},
        {"point of control", {look::kPoc, 1}, false},
    };
    double x = l.width - l.font_px;
    const double sw = l.font_px * 0.8;
    for (auto it = std::rbegin(keys); it != std::rend(keys); ++it) {
        cairo_text_extents_t e{};
        cairo_text_extents(cr, it->label, &e);
        x -= e.x_advance;
        set_colour(cr, look::kAxisText);
        text(cr, x, baseline, it->label, Align::Left);
        x -= sw + l.font_px * 0.35;
        set_colour(cr, it->colour);
        if (it->round) {
            cairo_arc(cr, x + sw / 2, baseline - sw / 2 + 1, sw / 2, 0, 2 * M_PI);
        } else {
            cairo_rectangle(cr, x, baseline - sw + 1, sw, sw);
        }
        cairo_fill(cr);
        x -= l.font_px * 1.2;
    }
}

cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

}  // namespace

Result<std::string> paint_png(const HeatmapScene& s) {
    const SceneLayout& l = s.layout;
    Surface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, l.width, l.height),
                    cairo_surface_destroy);
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
        return Error{
            "cannot make a " + std::to_string(l.width) + "x" + std::to_string(l.height) +
            " image: " + std::string(cairo_status_to_string(cairo_surface_status(surface.get())))};
    }
    Context cr(cairo_create(surface.get()), cairo_destroy);
    cairo_t* c = cr.get();
    set_colour(c, look::kBackground);
    cairo_paint(c);
    cairo_select_font_face(c, kFont, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);

    if (s.empty()) {
        paint_title(c, s);
        cairo_set_font_size(c, l.font_px * 1.2);
        set_colour(c, look::kAxisText);
        text(c, l.plot.x + l.plot.w / 2, l.plot.y + l.plot.h / 2, "No book in this time range",
             Align::Centre);
    } else {
        if (auto st = paint_cells(c, s); !st) return st.error();
        paint_grid(c, s);
        paint_marks(c, s);
        paint_quote_line(c, s, s.best_bid_y, look::kBestBid);
        paint_quote_line(c, s, s.best_ask_y, look::kBestAsk);
        paint_bubbles(c, s);
        paint_profile(c, s);
        paint_axes(c, s);
        paint_poc_box(c, s);
        paint_title(c, s);
    }
    if (cairo_status(c) != CAIRO_STATUS_SUCCESS) {
        return Error{"drawing the picture failed: " +
                     std::string(cairo_status_to_string(cairo_status(c)))};
    }
    cairo_surface_flush(surface.get());
    std::string png;
    const cairo_status_t st = cairo_surface_write_to_png_stream(surface.get(), append_bytes, &png);
    if (st != CAIRO_STATUS_SUCCESS) {
        return Error{"encoding the PNG failed: " + std::string(cairo_status_to_string(st))};
    }
    return png;
}

void release_drawing_caches() {
    cairo_debug_reset_static_data();  // cairo's font faces first: they hold fontconfig's patterns
    FcFini();
}

}  // namespace tapewell::picture
