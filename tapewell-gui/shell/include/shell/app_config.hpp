// The compiled-in application configuration: identity, the window, the page's
// origin and security policy, and the table of page files the app scheme
// serves. Plain data and pure functions; no GTK or WebKit header, so the
// table and the URI rules are testable without a display.
#pragma once

#include <optional>
#include <string_view>

namespace tapewell::gui::shell {

// Identity.
inline constexpr std::string_view kProductName = "Depthglass";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr int kVersionMajor = 0;
inline constexpr int kVersionMinor = 1;
inline constexpr int kVersionMicro = 0;
inline constexpr std::string_view kApplicationId = "com.corvanta.tapewell";

// The one window. Sizes are logical pixels of the client area.
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kInitialTitle = "Depthglass";
inline constexpr int kInitialWidth = 1100;
inline constexpr int kInitialHeight = 600;
inline constexpr int kMinWidth = 700;
inline constexpr int kMinHeight = 300;

// The page's origin: a scheme of our own with one host. Only URIs that start
// with kAppOrigin + "/" belong to the application.
inline constexpr std::string_view kAppScheme = "depthglass";
inline constexpr std::string_view kAppOrigin = "depthglass://app";
inline constexpr std::string_view kStartUri = "depthglass://app/index.html";
// WebKit match pattern for the app's URIs (user script allow-list).
inline constexpr std::string_view kAppUriPattern = "depthglass://app/*";

// Sent as a response header with every file the app scheme serves.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline';";

// One compiled-in page file.
struct PageAsset {
    std::string_view path;           // URI path, e.g. "/index.html"
    std::string_view resource_name;  // name inside the compiled-in resource bundle
    std::string_view content_type;   // MIME type with charset
};

// The page files: the document, its style sheet and its scripts (the same
// list as the resource bundle in shell/CMakeLists.txt; a missing one fails
// the start, see load_compiled_in).
inline constexpr PageAsset kPageAssets[] = {
    {"/index.html", "/com/corvanta/tapewell/ui/index.html", "text/html; charset=utf-8"},
    {"/styles.css", "/com/corvanta/tapewell/ui/styles.css", "text/css; charset=utf-8"},
    {"/format.js", "/com/corvanta/tapewell/ui/format.js", "text/javascript; charset=utf-8"},
    {"/status.js", "/com/corvanta/tapewell/ui/status.js", "text/javascript; charset=utf-8"},
    {"/stats.js", "/com/corvanta/tapewell/ui/stats.js", "text/javascript; charset=utf-8"},
    {"/ladder.js", "/com/corvanta/tapewell/ui/ladder.js", "text/javascript; charset=utf-8"},
    {"/tape.js", "/com/corvanta/tapewell/ui/tape.js", "text/javascript; charset=utf-8"},
    {"/heatmap-model.js", "/com/corvanta/tapewell/ui/heatmap-model.js",
     "text/javascript; charset=utf-8"},
    {"/heatmap-surface.js", "/com/corvanta/tapewell/ui/heatmap-surface.js",
     "text/javascript; charset=utf-8"},
    {"/heatmap-time.js", "/com/corvanta/tapewell/ui/heatmap-time.js",
     "text/javascript; charset=utf-8"},
    {"/heatmap-view.js", "/com/corvanta/tapewell/ui/heatmap-view.js",
     "text/javascript; charset=utf-8"},
    {"/heatmap.js", "/com/corvanta/tapewell/ui/heatmap.js", "text/javascript; charset=utf-8"},
    {"/settings.js", "/com/corvanta/tapewell/ui/settings.js", "text/javascript; charset=utf-8"},
    {"/alerts.js", "/com/corvanta/tapewell/ui/alerts.js", "text/javascript; charset=utf-8"},
    {"/link.js", "/com/corvanta/tapewell/ui/link.js", "text/javascript; charset=utf-8"},
    {"/panes.js", "/com/corvanta/tapewell/ui/panes.js", "text/javascript; charset=utf-8"},
    {"/main.js", "/com/corvanta/tapewell/ui/main.js", "text/javascript; charset=utf-8"},
};

// The 32 x 32 RGBA window icon inside the resource bundle.
inline constexpr std::string_view kWindowIconResource = "/com/corvanta/tapewell/icons/32x32.png";

// Whether `uri` belongs to the application's own origin: exactly
// "depthglass://app/" followed by anything. Any other scheme, host, port or
// user part is foreign. Comparison is exact (WebKit hands URIs over in
// canonical lower-case form for scheme and host).
bool is_app_uri(std::string_view uri);

// The page file a request URI names, or nullopt (answered with 404). The
// query and fragment are ignored; the path must match a table entry exactly
// (no percent-decoding, no normalisation of "..", no default document).
std::optional<PageAsset> find_page_asset(std::string_view uri);

}  // namespace tapewell::gui::shell
