// The picture options of tapewell-cli: --heatmap OUT.png, --from HH:MM:SS,
// --to HH:MM:SS and --size WxH, taken out of the command line before the
// session's own parser (config.hpp) reads the rest, so the window's command
// line never learns them.
//
// Called once by tapewell-cli's main thread; pure (no I/O).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tapewell::picture {

struct PictureSize {
    int width = 1600;
    int height = 900;
    bool operator==(const PictureSize&) const = default;
};

// Accepted sizes, in pixels: big enough for the axes and the profile, small
// enough that the image (4 bytes a pixel) stays well under 150 MB.
inline constexpr int kMinWidth = 480;
inline constexpr int kMinHeight = 270;
inline constexpr int kMaxWidth = 7680;
inline constexpr int kMaxHeight = 4320;

struct HeatmapRequest {
    std::string out_path;             // never empty
    std::optional<std::string> from;  // "HH:MM:SS" as given (checked when the recording is read)
    std::optional<std::string> to;
    PictureSize size;
    bool operator==(const HeatmapRequest&) const = default;
};

// "WxH" (also "WXH"), plain decimal, within the bounds above. The error names
// --size and the text.
Result<PictureSize> parse_picture_size(std::string_view text);

// Removes --heatmap, --from, --to and --size (each as "--opt value" or
// "--opt=value") from `args` and returns them; nothing when none was given.
// Every other option of the command line takes a value, so the argument after
// one ("--replay --from" names a file "--from") is left alone, and so is
// everything after "--". Errors: an option given twice, an option without its
// value, an empty file name, a bad --size, or --from / --to / --size without
// --heatmap.
Result<std::optional<HeatmapRequest>> take_heatmap_options(std::vector<std::string>& args);

}  // namespace tapewell::picture
