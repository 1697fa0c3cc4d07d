// BatchPacer: decides when the events held for the page go out, so that a
// busy stream reaches the page in few batches (each one script evaluation)
// while no print waits longer than about one frame.
//
// Everything but trade-updates (depth-update, connection-status,
// company-info, anything new) goes out at once and takes the held trades
// along, so order is never changed. Trade-updates alone are paced: at most
// one batch of them per kTradeSpacing, so a lone trade on a quiet symbol
// goes at once and a burst is cut into batches that far apart. The page
// draws what arrives at its next animation frame, so a print is on screen
// within kTradeSpacing plus about one frame of its arrival here. Each batch
// of trades costs the page a frame (in this engine about 5-8 ms of the web
// process, most of it painting), so the spacing is the trade between the
// tape's latency and the web process's CPU: holding trades for the next
// depth tick (100 ms) cost the fewest frames but put up to a tick of
// latency on every print; 16 ms (every frame) cost 2.5 times the CPU of
// that; 25 ms keeps the latency well inside 50 ms.
//
// Pure logic on a caller-supplied clock; no GLib. Main thread only (the
// PagePump owns it).
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace tapewell::gui::shell {

class BatchPacer {
  public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;

    // The shortest time between two batches of trades alone (see above).
    static constexpr std::chrono::milliseconds kTradeSpacing{25};

    // An event named `name` was taken from the queue and is held.
    void held(std::string_view name);

    // When the held events should go out: `now` or earlier means at once;
    // nullopt when nothing is held.
    std::optional<TimePoint> due(TimePoint now) const;

    // Everything held went out as one batch at `now`.
    void sent(TimePoint now);

  private:
    bool holding_ = false;
    bool urgent_ = false;  // something other than a trade-update is held
    std::optional<TimePoint> last_sent_;
};

}  // namespace tapewell::gui::shell
