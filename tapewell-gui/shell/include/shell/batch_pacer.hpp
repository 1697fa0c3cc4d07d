// BatchPacer: decides when the events held for the page go out, so that a
// busy stream reaches the page as one batch per publish tick (one layout and
// one paint) while a quiet stream loses no time.
//
// The depth publishing loop emits at most one depth-update per tick
// (kPublishPeriod, 100 ms), and only when the book changed. While those keep
// coming, they are the page's clock: trade-updates wait for the next one and
// go out in its batch. Every other event (depth-update, connection-status,
// company-info, anything new) goes out at once and takes the held trades
// along, so order is never changed. The rules for held trade-updates:
//
//   - depth-updates are ticking (one arrived less than kTick + kTickSlack
//     ago): they wait for the next depth-update, or at the latest until
//     kTick + kTickSlack after the last one (the book did not change in that
//     tick, so no depth-update is coming);
//   - otherwise, if a batch went out less than kTick ago: they wait until
//     kTick after it (trades alone are paced at one batch per tick);
//   - otherwise (a quiet symbol): at once.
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

    static constexpr std::chrono::milliseconds kTick{100};
    // How late a depth-update may be and still count as the next tick's
    // (timer and scheduling jitter of the publishing loop).
    static constexpr std::chrono::milliseconds kTickSlack{25};

    // An event named `name` was taken from the queue at `now` and is held.
    void held(std::string_view name, TimePoint now);

    // When the held events should go out: `now` or earlier means at once;
    // nullopt when nothing is held.
    std::optional<TimePoint> due(TimePoint now) const;

    // Everything held went out as one batch at `now`.
    void sent(TimePoint now);

    bool holding() const { return holding_; }

  private:
    bool holding_ = false;
    bool urgent_ = false;  // something other than a trade-update is held
    std::optional<TimePoint> last_sent_;
    std::optional<TimePoint> last_depth_;  // when the newest depth-update arrived
};

}  // namespace tapewell::gui::shell
