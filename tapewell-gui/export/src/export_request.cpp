#include "export/export_request.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace tapewell::exporter {
namespace {

// Options that take no value: they consume no next argument.
bool is_flag(std::string_view name) {
    return name == "--help" || name == "-h" || name == "--version" || name == "--zstd";
}

}  // namespace

Result<std::optional<ExportRequest>> take_export_options(std::vector<std::string>& args) {
    constexpr std::array<std::string_view, 3> kNames{"--export", "--from", "--to"};
    std::array<std::optional<std::string>, kNames.size()> values;
    bool zstd = false;
    bool heatmap = false;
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
        if (name == "--zstd") {
            if (eq != std::string::npos) return Error{"--zstd takes no value"};
            if (zstd) return Error{"--zstd: given twice"};
            zstd = true;
            continue;
        }
        if (name == "--heatmap") heatmap = true;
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
    const auto& [dir, from, to] = values;
    if (!dir) {
        if (zstd) return Error{"--zstd goes with --export DIR"};
        return std::optional<ExportRequest>{};  // --from and --to stay for the picture
    }
    if (heatmap) return Error{"--export and --heatmap: give one of them"};
    if (dir->empty()) return Error{"--export: a folder name is required"};
    ExportRequest request{*dir, from, to, zstd};
    args = std::move(rest);
    return std::optional<ExportRequest>{std::move(request)};
}

}  // namespace tapewell::exporter
