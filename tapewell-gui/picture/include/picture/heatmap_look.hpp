// The look of the heatmap: its colours and its scales, the same as the
// window's Map pane (ui/heatmap*.js draws with the same values), so that a
// picture of a recording and the window look alike.
//
// Pure functions and constants; any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace tapewell::picture {

struct Rgb {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    bool operator==(const Rgb&) const = default;
};

namespace look {

// The window's palette (ui/styles.css).
inline constexpr Rgb kBackground{0x0e, 0x0e, 0x0e};
inline constexpr Rgb kPanel{0x14, 0x14, 0x14};
inline constexpr Rgb kGrid{0x2a, 0x2a, 0x2a};
inline constexpr Rgb kText{0xec, 0xec, 0xec};
inline constexpr Rgb kMuted{0x88, 0x88, 0x88};
// Resting liquidity: bids and asks.
inline constexpr Rgb kBid{0x00, 0xc8, 0x50};
inline constexpr Rgb kAsk{0xdc, 0x32, 0x32};
// The best bid and ask lines.
inline constexpr Rgb kBestBid{0x66, 0xff, 0x99};
inline constexpr Rgb kBestAsk{0xff, 0x70, 0x70};
// Trades by aggressor side (bubbles and the volume profile).
inline constexpr Rgb kBuy{0x2e, 0xe6, 0xd6};
inline constexpr Rgb kSell{0xff, 0x4f, 0xa3};
inline constexpr Rgb kOther{0xa0, 0xa0, 0xa0};
// Reset / reconnect marks and the point of control.
inline constexpr Rgb kMark{0xe0, 0xa0, 0x00};
inline constexpr Rgb kPoc{0xe0, 0xa0, 0x00};

// A cell's colour at full intensity is the side's hue; at zero it is the
// background; above kGlowFrom the hue brightens towards white (by at most
// kGlowMax) so the largest resting orders stand out.
inline constexpr double kGlowFrom = 0.8;
inline constexpr double kGlowMax = 0.55;
// The size scale's reference: this percentile of the visible non-zero cells.
inline constexpr double kScalePercentile = 0.98;
// Bubbles: opacity of the fill, and the radius (px) of the largest bubble for
// a picture kBubbleRefHeight pixels high (scaled with the plot's height).
inline constexpr double kBubbleAlpha = 0.55;
inline constexpr double kBubbleMaxRadius = 14.0;
inline constexpr double kBubbleMinRadius = 1.5;
inline constexpr double kBubbleRefHeight = 800.0;

}  // namespace look

// The share of full colour for a resting size: log(1 + size) / log(1 + ref),
// clamped to [0, 1]; 0 for a size <= 0, 1 when ref <= 0 and size > 0. A single
// huge order cannot wash the rest out: everything at or above the reference
// is full colour.
double intensity(double size, double ref);

// The colour of a cell of `hue` at `intensity` (0..1) over the background.
Rgb cell_colour(Rgb hue, double intensity);

// The q-quantile (0..1, nearest rank) of the values > 0; 0 when there are none.
// Sorts a copy.
double positive_percentile(const std::vector<float>& values, double q);

// The radius of a bubble of `size` shares when `ref` (> 0) gets `max_radius`:
// the area follows the size (radius ~ sqrt(size)), at least
// look::kBubbleMinRadius, at most max_radius.
double bubble_radius(double size, double ref, double max_radius);

}  // namespace tapewell::picture
