// BatchPacer: decides when the events held for the page go out, so that a
// busy stream reaches the page in few batches (each one script evaluation
// and, in this engine, one painted frame) while no print waits long.
//
// Each batch costs the page a frame, and in this engine (software painting,
// see bench/README.md, "What a frame repaints") a frame costs a fixed 2-3 ms
// of the web process and 1 ms of this one whatever it shows, plus about
// 9 ns a repainted pixel. So the fewer batches the better, within the
// tape's latency target (p95 under 50 ms from this side's queue to the row):
//
// - At most one batch per kFrame (a display frame at 60 Hz): anything due
//   sooner after the last batch waits for the rest of that frame.
// - Everything but trade-updates (depth-update, connection-status,
//   company-info, anything new) is due at once (within that rule) and takes
//   the held trades along, so order is never changed.
// - Trade-updates alone: a trade on a quiet stream (no batch for kTradeWait)
//   goes at once; otherwise the trades wait at most kTradeWait from the
//   first one held, so that those arriving shortly before a depth tick (one
//   every 100 ms at most) go out with it in one frame, and the others in one
//   batch per kTradeWait instead of one per trade. The page draws what
//   arrives at its next animation frame, so a print is on screen within
//   kTradeWait plus about one frame of its arrival here.
//
// At the busy load (50 trades/s, 10 depth ticks/s) this gives about 26
// batches a second instead of about 39 with the earlier rule (trades alone
// at most one batch per 25 ms after the last batch), for a p95 wait here of
// 30 ms instead of 24 (a simulation of both rules on Poisson trades; the
// measured figures are in bench/README.md).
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

    // The shortest time between two batches (see above).
    static constexpr std::chrono::milliseconds kFrame{16};
    // The longest a trade waits for company while the stream is busy.
    static constexpr std::chrono::milliseconds kTradeWait{30};

    // An event named `name` was taken from the queue at `now` and is held.
    void held(std::string_view name, TimePoint now);

    // When the held events should go out: `now` or earlier means at once;
    // nullopt when nothing is held.
    std::optional<TimePoint> due(TimePoint now) const;

    // Everything held went out as one batch at `now`.
    void sent(TimePoint now);

  private:
    bool holding_ = false;
    bool urgent_ = false;     // something other than a trade-update is held
    TimePoint first_held_{};  // when the oldest held event was taken
    std::optional<TimePoint> last_sent_;
};

}  // namespace tapewell::gui::shell
