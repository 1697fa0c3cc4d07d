// The main window's size and maximised state kept in the settings ([window]
// width, height, maximized): the window opens as the user left it, and at
// its built-in size on a first start. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <memory>

#include "settings/settings_store.hpp"

namespace tapewell::gui::shell {

// Sizes `window` (not yet shown) from `store`'s kept size and maximised
// state, and from then on keeps them there: the inner size while the window
// is not maximised, a second after the last change and when the window is
// destroyed; the maximised state at once. A size equal to the one the window
// opened with is not written, so a first start saves no built-in default as
// if it were chosen. `store` outlives the window.
void keep_window_geometry(GtkWindow* window, std::shared_ptr<SettingsStore> store,
                          int initial_width, int initial_height);

}  // namespace tapewell::gui::shell
