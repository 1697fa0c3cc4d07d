#include "picture/heatmap_look.hpp"

#include <algorithm>
#include <cmath>

namespace tapewell::picture {
namespace {

// The palettes, computed once: the ramp at (i + 1) / steps, each channel
// rounded to the nearest integer.
std::array<Rgb, look::kPaletteSteps> palette(const std::array<Rgb, 4>& stops) {
    std::array<Rgb, look::kPaletteSteps> out{};
    constexpr int span = static_cast<int>(std::tuple_size_v<std::array<Rgb, 4>>) - 1;
    for (int i = 0; i < look::kPaletteSteps; ++i) {
        const double t = static_cast<double>(i + 1) / look::kPaletteSteps;
        const int k = std::min(span - 1, static_cast<int>(std::floor(t * span)));
        const double f = t * span - k;
        const Rgb a = stops[static_cast<std::size_t>(k)];
        const Rgb b = stops[static_cast<std::size_t>(k + 1)];
        const auto mix = [f](std::uint8_t x, std::uint8_t y) {
            return static_cast<std::uint8_t>(std::floor(x + (y - x) * f + 0.5));
        };
        out[static_cast<std::size_t>(i)] = Rgb{mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b)};
    }
    return out;
}

}  // namespace

int palette_step(double size, double ref) {
    if (!(size > 0)) return -1;
    if (!(ref > 0)) ref = size;
    const double t = std::log1p(size) / std::log1p(ref);
    const double step = std::ceil(t * look::kPaletteSteps) - 1;
    return static_cast<int>(std::clamp(step, 0.0, static_cast<double>(look::kPaletteSteps - 1)));
}

Rgb step_colour(BookSide side, int step) {
    static const auto bid = palette(look::kBidRamp);
    static const auto ask = palette(look::kAskRamp);
    const auto i = static_cast<std::size_t>(std::clamp(step, 0, look::kPaletteSteps - 1));
    return side == BookSide::Bid ? bid[i] : ask[i];
}

double positive_percentile(std::vector<float> values, double q) {
    std::erase_if(values, [](float v) { return !(v > 0); });
    if (values.empty()) return 0;
    const auto n = values.size();
    const auto k = std::min(n - 1, static_cast<std::size_t>(std::floor(std::clamp(q, 0.0, 1.0) *
                                                                       static_cast<double>(n))));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
    return values[k];
}

double bubble_radius(double size, double scale) {
    const double r = look::kBubbleSizeFactor * std::sqrt(size > 0 ? size : 0) * scale;
    return std::clamp(r, look::kBubbleMinRadius,
                      std::max(look::kBubbleMinRadius, look::kBubbleMaxRadius * scale));
}

}  // namespace tapewell::picture
