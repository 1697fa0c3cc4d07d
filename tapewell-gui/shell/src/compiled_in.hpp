// The files compiled into the executable (the page and the window icon, one
// GResource bundle generated at build time) and their checks at start.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include <string_view>

#include "core/result.hpp"
#include "shell/src/glib_support.hpp"

namespace tapewell::gui::shell {

struct CompiledIn {
    GObjectPtr<GdkPixbuf> window_icon;  // 32 x 32 with alpha
};

// Registers the bundle and checks it: every page file present, the icon
// decodable as a 32 x 32 RGBA image. An error here means the build is broken
// and is fatal at start. Main thread, once.
Result<CompiledIn> load_compiled_in();

// The bytes of one compiled-in file, or nullptr when the bundle has none by
// that name. The caller owns the returned reference (g_bytes_unref). The
// bytes point into the executable's read-only data; nothing is copied.
GBytes* compiled_in_file(std::string_view resource_name);

}  // namespace tapewell::gui::shell
