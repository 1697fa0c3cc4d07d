#include "shell/src/window_geometry.hpp"

#include <cstdint>

#include "shell/src/glib_support.hpp"

namespace tapewell::gui::shell {
namespace {

// How long the size must stay unchanged before it is written: a drag of the
// window's edge is one write, not one per frame.
constexpr guint kSettleMs = 1000;

struct Geometry {
    std::shared_ptr<SettingsStore> store;
    int width = 0;  // the size last kept (or opened with)
    int height = 0;
    int pending_width = 0;  // the newest size seen while not maximised
    int pending_height = 0;
    bool maximized = false;
    guint timer = 0;
};

void keep_pending(Geometry& g) {
    if (g.timer != 0) {
        g_source_remove(g.timer);
        g.timer = 0;
    }
    if (g.pending_width == g.width && g.pending_height == g.height) return;
    g.width = g.pending_width;
    g.height = g.pending_height;
    g.store->set_window_size(static_cast<std::uint32_t>(g.width),
                             static_cast<std::uint32_t>(g.height));
}

gboolean on_settled(gpointer data) {
    auto* g = static_cast<Geometry*>(data);
    g->timer = 0;
    keep_pending(*g);
    return G_SOURCE_REMOVE;
}

void on_size_allocate(GtkWidget* widget, GdkRectangle*, gpointer data) {
    auto* g = static_cast<Geometry*>(data);
    // A maximised window's size is the screen's, not the one to come back to.
    if (g->maximized || gtk_window_is_maximized(GTK_WINDOW(widget))) return;
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
    if (width <= 0 || height <= 0) return;
    if (width == g->pending_width && height == g->pending_height) return;
    g->pending_width = width;
    g->pending_height = height;
    if (g->timer != 0) g_source_remove(g->timer);
    g->timer = g_timeout_add(kSettleMs, &on_settled, g);
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* g = static_cast<Geometry*>(data);
    if ((event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) != 0) {
        g->maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
        g->store->set_maximized(g->maximized);
    }
    return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* g = static_cast<Geometry*>(data);
    keep_pending(*g);
    delete g;
}

}  // namespace

void keep_window_geometry(GtkWindow* window, std::shared_ptr<SettingsStore> store,
                          int initial_width, int initial_height) {
    const WindowSettings kept = store->current().window;
    auto* g = new Geometry{std::move(store)};  // deleted with the window
    g->width = kept.width != 0 ? static_cast<int>(kept.width) : initial_width;
    g->height = kept.height != 0 ? static_cast<int>(kept.height) : initial_height;
    g->pending_width = g->width;
    g->pending_height = g->height;
    g->maximized = kept.maximized;
    gtk_window_set_default_size(window, g->width, g->height);
    if (kept.maximized) gtk_window_maximize(window);
    connect_signal(window, "size-allocate", &on_size_allocate, g);
    connect_signal(window, "window-state-event", &on_window_state, g);
    connect_signal(window, "destroy", &on_destroy, g);
}

}  // namespace tapewell::gui::shell
