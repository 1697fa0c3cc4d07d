#include "shell/app_config.hpp"

#include <string>

namespace tapewell::gui::shell {

bool is_app_uri(std::string_view uri) {
    // The slash after the host matters: without it "depthglass://app.evil/"
    // or "depthglass://app:80/" would pass.
    const std::string prefix = std::string(kAppOrigin) + "/";
    return uri.starts_with(prefix);
}

std::optional<PageAsset> find_page_asset(std::string_view uri) {
    if (!is_app_uri(uri)) {
        return std::nullopt;
    }
    std::string_view path = uri.substr(kAppOrigin.size());
    if (const auto end = path.find_first_of("?#"); end != std::string_view::npos) {
        path = path.substr(0, end);
    }
    for (const PageAsset& asset : kPageAssets) {
        if (asset.path == path) {
            return asset;
        }
    }
    return std::nullopt;
}

}  // namespace tapewell::gui::shell
