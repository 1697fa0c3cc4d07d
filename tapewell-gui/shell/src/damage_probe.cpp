#include "shell/src/damage_probe.hpp"

#include <cairo.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/log.hpp"
#include "shell/src/glib_support.hpp"

namespace tapewell::gui::shell {
namespace {

gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer data) {
    auto* file = static_cast<std::FILE*>(data);
    cairo_rectangle_list_t* rects = cairo_copy_clip_rectangle_list(cr);
    if (rects->status == CAIRO_STATUS_SUCCESS) {
        double area = 0;
        std::string list;
        for (int i = 0; i < rects->num_rectangles; ++i) {
            const cairo_rectangle_t& r = rects->rectangles[i];
            area += r.width * r.height;
            list += ' ';
            list += std::to_string(static_cast<long>(r.x)) + ',' +
                    std::to_string(static_cast<long>(r.y)) + ',' +
                    std::to_string(static_cast<long>(r.width)) + ',' +
                    std::to_string(static_cast<long>(r.height));
        }
        std::fprintf(file, "%.3f %d %.0f%s\n", static_cast<double>(g_get_monotonic_time()) / 1000.0,
                     rects->num_rectangles, area, list.c_str());
        std::fflush(file);
    }
    cairo_rectangle_list_destroy(rects);
    return FALSE;  // the view draws as usual
}

}  // namespace

void attach_damage_probe(WebKitWebView* web_view) {
    const char* path = std::getenv("DG_DAMAGE_LOG");
    if (path == nullptr || *path == '\0') {
        return;
    }
    std::FILE* file = std::fopen(path, "a");
    if (file == nullptr) {
        log::gui()->warn("DG_DAMAGE_LOG: cannot open {}", path);
        return;
    }
    log::gui()->info("Logging the web view's draws to {}", path);
    // Kept open until the process ends.
    connect_signal(web_view, "draw", &on_draw, file);
}

}  // namespace tapewell::gui::shell
