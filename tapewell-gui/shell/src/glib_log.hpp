// Routes GLib's structured log (GTK, GDK, GIO, WebKit's UI-process side) into
// the program's logger, so those lines share its format and INFO threshold.
// The target of each line is the GLib log domain ("Gtk", "GLib-GObject", ...).
#pragma once

namespace tapewell::gui::shell {

// Installs the GLib log writer. Call once on the main thread, after the
// program's logger is installed and before any GLib call that may log.
void route_glib_log();

}  // namespace tapewell::gui::shell
