// Frontend: what shows the session, and the session code's only way to reach
// it: the window and its page (the GTK shell's QueuedFrontend), tapewell-cli's
// JSON lines, or a test's recording implementation.
//
// Every call may come from any runtime thread. The implementation carries
// emissions and window operations out on the main thread, in the order in
// which one thread issued them (one FIFO for events and window operations).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tapewell::gui {

class Frontend {
  public:
    virtual ~Frontend() = default;

    // Broadcasts event `name` with a JSON payload (already serialised) to the
    // page. Fails only when the event cannot be queued; callers ignore it.
    virtual Status emit(std::string_view name, std::string payload_json) = 0;

    // Whether the window labelled "main" still exists.
    virtual bool has_main_window() = 0;

    // Sets the title of the window labelled "main". Fire and forget: a failure
    // is ignored by every caller.
    virtual void set_main_window_title(std::string title) = 0;

    // Window operations whose outcome a command reports to the page. `done`
    // is called exactly once, from any thread, with success or an error
    // whose text is shown to the page.
    using Done = std::function<void(Status)>;
    virtual void set_always_on_top(bool enabled, Done done) = 0;
    virtual void close_window(Done done) = 0;

    // The running session ended by itself (TWS refused or ended the depth
    // stream while connected), after the page was told. Not called for a
    // disconnect the user asked for, nor while reconnecting. A program
    // without a window may end here; the window ignores it.
    virtual void session_ended(const std::string& /*reason*/) {}
};

}  // namespace tapewell::gui
