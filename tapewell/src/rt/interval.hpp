// Interval: a periodic timer whose first tick is due at once and whose missed
// ticks are skipped, never bunched.
//
// Ticks fall on the grid start + k * period (start = construction time). A
// tick is due once the clock has reached the next deadline. Taking a tick
// (tick() or consume()) moves the deadline to the first grid point strictly
// after the current time, so a caller that was busy for several periods gets
// one tick, not a burst, and stays on the grid.
//
// For a loop that polls several sources by priority:
//   if (interval.consume()) { ...publish... }          // non-blocking
//   co_await wait_any(sources, &interval);             // rt/wait_any.hpp
//
// Contract:
// - period must be positive (std::invalid_argument otherwise).
// - tick() and wait_due() are cancellable (terminal, partial, total) and
//   throw operation_aborted when cancelled; a cancelled tick() takes no tick,
//   also when it loses an awaitable_operators race it was ready for at the
//   same moment. Once a coroutine's cancellation state is cancelled, they
//   throw.
// - Not thread-safe: one coroutine owns the Interval, and at most one of
//   tick() / wait_due() may be pending at a time. The executor should be the
//   owning coroutine's (its timer completes there).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <utility>

namespace tapewell::rt {

class Interval {
  public:
    using Clock = std::chrono::steady_clock;

    Interval(const asio::any_io_executor& executor, Clock::duration period);

    Interval(const Interval&) = delete;
    Interval& operator=(const Interval&) = delete;

    // Waits until a tick is due, then takes it.
    asio::awaitable<void> tick();

    // Waits until a tick is due, taking nothing.
    asio::awaitable<void> wait_due();

    // Whether a tick is due now.
    bool due() const;

    // Takes the due tick, if there is one; returns whether it did.
    bool consume();

    // Arms the timer for the next deadline: `handler(error_code)` runs on the
    // interval's executor when it is reached, or with operation_aborted when
    // the timer is re-armed or destroyed first. For rt::wait_any.
    template <class Handler>
    void async_wait_due(Handler&& handler) {
        timer_.expires_at(next_);
        timer_.async_wait(std::forward<Handler>(handler));
    }

    Clock::time_point start() const noexcept { return start_; }
    Clock::time_point next_deadline() const noexcept { return next_; }
    Clock::duration period() const noexcept { return period_; }

  private:
    void take(Clock::time_point now);

    asio::steady_timer timer_;
    Clock::duration period_;
    Clock::time_point start_;
    Clock::time_point next_;
};

}  // namespace tapewell::rt
