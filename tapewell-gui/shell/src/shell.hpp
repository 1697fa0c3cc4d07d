// The desktop shell: the GTK window labelled "main" whose whole client area
// is one WebKit web view showing the compiled-in page, the bridge between
// page and Application, and the main loop.
#pragma once

#include <string>

#include "core/config.hpp"
#include "core/result.hpp"
#include "live/application.hpp"
#include "shell/src/compiled_in.hpp"

namespace tapewell::gui::shell {

struct ShellOptions {
    // Allow WebDriver (WebKitWebDriver) to drive the web view; also turns on
    // the web inspector. Off unless the test harness asks for it.
    bool automation = false;
    // The bridge secret compiled into the injected bridge script.
    std::string bridge_secret;
};

// Sets the process identity GTK and the window manager see (program name
// and class "com.corvanta.tapewell", application name "Depthglass"). Call
// before anything initialises GTK.
void set_process_identity();

// Runs the shell on the calling (main) thread: initialises GTK, builds the
// web context, the web view and the window, creates the Application and runs
// its setup step, loads the page and runs the main loop until the window is
// closed. Returns success once the window is gone; the Application, its
// runtime and every shell object are deliberately left alive, as the process
// is meant to end right after (nothing is cleaned up on the way out). An
// error means the shell could not start (no display, no web view); the
// program treats it as fatal.
// `start` carries the settings store (the window starts always on top when
// its settings say so) and the note of an ignored command line. Settings
// changed while the window was open are written out before this returns.
Status run_shell(const Args& args, const ShellOptions& options, CompiledIn compiled_in,
                 StartOptions start);

}  // namespace tapewell::gui::shell
