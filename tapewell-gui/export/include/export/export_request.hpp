// The export options of tapewell-cli: --export DIR, --zstd, and with them
// --from HH:MM:SS and --to HH:MM:SS, taken out of the command line before
// the picture's options (picture/heatmap_request.hpp) and the session's own
// parser (config.hpp) read the rest, so the window's command line never
// learns them.
//
// Called once by tapewell-cli's main thread; pure (no I/O).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace tapewell::exporter {

struct ExportRequest {
    std::string dir;                  // never empty
    std::optional<std::string> from;  // "HH:MM:SS" as given (checked when the recording is read)
    std::optional<std::string> to;
    bool zstd = false;  // each table as .csv.zst
    bool operator==(const ExportRequest&) const = default;
};

// With --export (as "--export DIR" or "--export=DIR"): removes it, --zstd,
// --from and --to from `args` and returns them. Without it: nothing is
// removed (--from and --to may be the picture's), and --zstd is an error.
// Every other option takes a value except the flags, so the argument after
// one is left alone, and so is everything after "--". Errors: an option
// given twice, an option without its value, an empty folder name, --zstd
// with a value or without --export, --export with --heatmap.
Result<std::optional<ExportRequest>> take_export_options(std::vector<std::string>& args);

}  // namespace tapewell::exporter
