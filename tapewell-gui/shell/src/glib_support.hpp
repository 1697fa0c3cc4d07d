// Small C++ helpers over GLib's C API: signal connection without the C-style
// casts of the GLib macros, and owning pointers for GObjects and GLib data.
#pragma once

#include <glib-object.h>

#include <memory>

namespace tapewell::gui::shell {

// g_signal_connect() without its casts. `handler` must have the signal's
// exact C signature; GLib calls it through a cast to GCallback, which is how
// every GLib signal handler is registered.
template <class Handler>
gulong connect_signal(gpointer instance, const char* detailed_signal, Handler* handler,
                      gpointer data) {
    return g_signal_connect_data(instance, detailed_signal, reinterpret_cast<GCallback>(handler),
                                 data, nullptr, GConnectFlags{});
}

struct GObjectUnref {
    void operator()(gpointer object) const {
        if (object != nullptr) {
            g_object_unref(object);
        }
    }
};

// Owns one reference to a GObject.
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFreeDeleter {
    void operator()(gpointer memory) const { g_free(memory); }
};

// Owns memory allocated by GLib (g_free).
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

struct GErrorDeleter {
    void operator()(GError* error) const { g_error_free(error); }
};

using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

}  // namespace tapewell::gui::shell
