// The look of the heatmap: its colours and scales, those of the window's Map
// pane (ui/heatmap-model.js, ui/heatmap-view.js), so that a picture of a
// recording and the window look alike. tests/support/heatmap_look.json holds
// the two to the same values (picture_test here, heatmap_look.test.mjs for
// the page): a change on one side fails a test until the other follows.
//
// Pure functions and constants; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace tapewell::picture {

struct Rgb {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    bool operator==(const Rgb&) const = default;
};

// A colour drawn with an opacity over what is under it.
struct Rgba {
    Rgb rgb;
    double alpha = 1;
};

enum class BookSide { Bid, Ask };

namespace look {

inline constexpr Rgb kBackground{0x0e, 0x0e, 0x0e};  // the plot
inline constexpr Rgb kAxis{0x14, 0x14, 0x14};        // price axis, profile and title
inline constexpr Rgb kGrid{0x2a, 0x2a, 0x2a};
inline constexpr Rgb kText{0xec, 0xec, 0xec};
inline constexpr Rgb kAxisText{0x88, 0x88, 0x88};

// Resting sizes: kPaletteSteps colours a side, step i = the ramp at
// (i + 1) / kPaletteSteps through four equally spaced stops.
inline constexpr int kPaletteSteps = 32;
inline constexpr std::array<Rgb, 4> kBidRamp{
    {kBackground, {0, 90, 50}, {0, 200, 80}, {140, 255, 180}}};
inline constexpr std::array<Rgb, 4> kAskRamp{
    {kBackground, {100, 25, 25}, {220, 50, 50}, {255, 160, 150}}};
// The size scale's reference: this percentile of the sizes shown.
inline constexpr double kScalePercentile = 0.95;

inline constexpr Rgb kBestBid{0x7d, 0xff, 0xa8};
inline constexpr Rgb kBestAsk{0xff, 0x8c, 0x8c};

inline constexpr Rgb kMarkReset{0xe0, 0xa0, 0x30};
inline constexpr Rgb kMarkReconnect{0x4a, 0xa3, 0xff};
inline constexpr Rgb kMarkResubscribe{0xb0, 0x7c, 0xff};

// Trades by aggressor side: disc fill and its 1 px edge.
inline constexpr Rgba kBuyFill{{0, 230, 118}, 0.70};
inline constexpr Rgba kSellFill{{255, 82, 82}, 0.70};
inline constexpr Rgba kNoSideFill{{200, 200, 200}, 0.60};
inline constexpr Rgb kBuyEdge{0xb9, 0xff, 0xd6};
inline constexpr Rgb kSellEdge{0xff, 0xc4, 0xc4};
inline constexpr Rgb kNoSideEdge{0xe0, 0xe0, 0xe0};
// Bubble radius, px: kBubbleSizeFactor * sqrt(shares), within
// [kBubbleMinRadius, kBubbleMaxRadius] (the window's rule), times the
// picture's scale (bubble_radius).
inline constexpr double kBubbleSizeFactor = 0.12;
inline constexpr double kBubbleMinRadius = 1.5;
inline constexpr double kBubbleMaxRadius = 14.0;

// Volume profile bars, by side.
inline constexpr Rgba kProfileBuy{{0, 200, 80}, 0.40};
inline constexpr Rgba kProfileSell{{220, 50, 50}, 0.40};
inline constexpr Rgba kProfileOther{{160, 160, 160}, 0.35};
inline constexpr Rgb kPoc{0xf0, 0xc0, 0x40};

}  // namespace look

// The palette step of a resting size: -1 for a size <= 0 (nothing drawn),
// else ceil(log1p(size) / log1p(ref) * kPaletteSteps) - 1 within
// 0..kPaletteSteps-1; a ref <= 0 counts as the size itself. Everything at or
// above the reference is the top step, so a single huge order cannot wash
// the rest out.
int palette_step(double size, double ref);

// The colour of a palette step (0..kPaletteSteps-1) of a side.
Rgb step_colour(BookSide side, int step);

// The q-quantile of the values > 0 as the window takes it: sorted, the one at
// index floor(q * n) (the last for q = 1); 0 when there are none. Works in
// `values` itself (pass a vector the caller is done with).
double positive_percentile(std::vector<float> values, double q);

// The radius of a bubble of `size` shares: the area follows the size, as
// in the window, with its radii scaled by `scale` (> 0): a larger picture or
// fewer bubbles get larger ones. Never below look::kBubbleMinRadius.
double bubble_radius(double size, double scale);

}  // namespace tapewell::picture
