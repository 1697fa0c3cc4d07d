#include "picture/heatmap_look.hpp"

#include <algorithm>
#include <cmath>

namespace tapewell::picture {
namespace {

std::uint8_t channel(double v) {
    return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 255.0)));
}

}  // namespace

double intensity(double size, double ref) {
    if (!(size > 0)) return 0;
    if (!(ref > 0)) return 1;
    return std::clamp(std::log1p(size) / std::log1p(ref), 0.0, 1.0);
}

Rgb cell_colour(Rgb hue, double intensity) {
    const double t = std::clamp(intensity, 0.0, 1.0);
    const Rgb bg = look::kBackground;
    double r = bg.r + (hue.r - bg.r) * t;
    double g = bg.g + (hue.g - bg.g) * t;
    double b = bg.b + (hue.b - bg.b) * t;
    if (t > look::kGlowFrom) {
        const double w = (t - look::kGlowFrom) / (1 - look::kGlowFrom) * look::kGlowMax;
        r += (255 - r) * w;
        g += (255 - g) * w;
        b += (255 - b) * w;
    }
    return Rgb{channel(r), channel(g), channel(b)};
}

double positive_percentile(const std::vector<float>& values, double q) {
    std::vector<float> positive;
    positive.reserve(values.size());
    for (float v : values) {
        if (v > 0) positive.push_back(v);
    }
    if (positive.empty()) return 0;
    const double rank = std::ceil(std::clamp(q, 0.0, 1.0) * static_cast<double>(positive.size()));
    const auto k = static_cast<std::size_t>(std::max(rank, 1.0)) - 1;
    std::nth_element(positive.begin(), positive.begin() + static_cast<std::ptrdiff_t>(k),
                     positive.end());
    return positive[k];
}

double bubble_radius(double size, double ref, double max_radius) {
    if (!(size > 0) || !(ref > 0)) return look::kBubbleMinRadius;
    const double r = max_radius * std::sqrt(size / ref);
    return std::clamp(r, look::kBubbleMinRadius, std::max(max_radius, look::kBubbleMinRadius));
}

}  // namespace tapewell::picture
