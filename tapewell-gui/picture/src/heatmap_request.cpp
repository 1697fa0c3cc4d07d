#include "picture/heatmap_request.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace tapewell::picture {
namespace {

std::optional<int> parse_dimension(std::string_view text) {
    if (text.empty() || text.size() > 6 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    int value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// Options that take no value: they consume no next argument.
bool is_flag(std::string_view name) {
    return name == "--help" || name == "-h" || name == "--version";
}

}  // namespace

Result<PictureSize> parse_picture_size(std::string_view text) {
    const auto bad = [&](std::string why) {
        return Error{"--size " + std::string(text) + ": " + why};
    };
    const std::size_t x = text.find_first_of("xX");
    if (x == std::string_view::npos) return bad("expected WIDTHxHEIGHT in pixels, e.g. 1600x900");
    const auto w = parse_dimension(text.substr(0, x));
    const auto h = parse_dimension(text.substr(x + 1));
    if (!w || !h) return bad("expected WIDTHxHEIGHT in pixels, e.g. 1600x900");
    if (*w < kMinWidth || *w > kMaxWidth || *h < kMinHeight || *h > kMaxHeight) {
        return bad("the width must be " + std::to_string(kMinWidth) + " to " +
                   std::to_string(kMaxWidth) + " and the height " + std::to_string(kMinHeight) +
                   " to " + std::to_string(kMaxHeight) + " pixels");
    }
    return PictureSize{*w, *h};
}

Result<std::optional<HeatmapRequest>> take_heatmap_options(std::vector<std::string>& args) {
    constexpr std::array<std::string_view, 4> kNames{"--heatmap", "--from", "--to", "--size"};
    std::array<std::optional<std::string>, kNames.size()> values;
    std::vector<std::string> rest;
    rest.reserve(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") {
            rest.insert(rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
            break;
        }
        if (!a.starts_with("--")) {
            rest.push_back(a);
            continue;
        }
        const std::size_t eq = a.find('=');
        const std::string_view name = std::string_view(a).substr(0, eq);
        const auto it = std::find(kNames.begin(), kNames.end(), name);
        if (it == kNames.end()) {
            rest.push_back(a);
            // Another option's value stays with it, whatever it looks like.
            if (eq == std::string::npos && !is_flag(name) && i + 1 < args.size()) {
                rest.push_back(args[++i]);
            }
            continue;
        }
        auto& slot = values[static_cast<std::size_t>(it - kNames.begin())];
        if (slot) return Error{std::string(name) + ": given twice"};
        if (eq != std::string::npos) {
            slot = a.substr(eq + 1);
        } else if (i + 1 < args.size()) {
            slot = args[++i];
        } else {
            return Error{std::string(name) + ": a value is required"};
        }
    }
    const auto& [heatmap, from, to, size] = values;
    if (!heatmap) {
        for (std::size_t k = 1; k < kNames.size(); ++k) {
            if (values[k]) return Error{std::string(kNames[k]) + " goes with --heatmap OUT.png"};
        }
        return std::optional<HeatmapRequest>{};
    }
    if (heatmap->empty()) return Error{"--heatmap: a file name is required"};
    HeatmapRequest request;
    request.out_path = *heatmap;
    request.from = from;
    request.to = to;
    if (size) {
        auto parsed = parse_picture_size(*size);
        if (!parsed) return parsed.error();
        request.size = *parsed;
    }
    args = std::move(rest);
    return std::optional<HeatmapRequest>{std::move(request)};
}

}  // namespace tapewell::picture
