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
//   throw operation_aborted when cancelled; a cancelled tick() takes no tick.
//   Once a coroutine's cancellation state is cancelled, they throw.
// - Waiting on the interval and something else at once: pass it to
//   rt::wait_any, then consume(). tick() and wait_due() are not raced with
//   Asio's awaitable operators (`||`): see rt/wait.hpp.
// - Not thread-safe: one coroutine owns the Interval, and at most one of
//   tick() / wait_due() / a wait_any() on it may be pending at a time. The
//   executor must be the owning coroutine's (its timer completes there).
// - Waits through wait_any() keep the timer armed for the next deadline
//   across waits instead of setting it again for each one.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

#include "rt/wait.hpp"

namespace tapewell::rt {

namespace detail {

// The wait_any() waiting on an interval, shared by the interval and the
// handler of its armed timer; both run on the owning coroutine's executor.
struct IntervalWaiter {
    // Claims and finishes `wait` with `index`, or drops the reference.
    using Fire = void (*)(WaitNode* wait, std::size_t index) noexcept;

    IntervalWaiter() = default;
    IntervalWaiter(const IntervalWaiter&) = delete;
    IntervalWaiter& operator=(const IntervalWaiter&) = delete;
    ~IntervalWaiter() { drop(); }

    void drop() noexcept {
        if (wait != nullptr) std::exchange(wait, nullptr)->release();
    }

    // The deadline the timer is armed for on behalf of waits; min: not armed.
    std::chrono::steady_clock::time_point armed_for = std::chrono::steady_clock::time_point::min();
    WaitNode* wait = nullptr;  // holds a reference
    std::size_t index = 0;
    Fire fire = nullptr;
};

}  // namespace detail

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

    // For wait_any(): finishes `wait` through `fire` with `index` once the
    // next deadline is reached, unless another call replaces it first. Arms
    // the timer only when it is not already armed for that deadline.
    void notify_when_due(detail::WaitNode* wait, std::size_t index,
                         detail::IntervalWaiter::Fire fire);

    Clock::time_point start() const noexcept { return start_; }
    Clock::time_point next_deadline() const noexcept { return next_; }
    Clock::duration period() const noexcept { return period_; }

  private:
    void take(Clock::time_point now);

    void disarm_for_waiters() noexcept;

    asio::steady_timer timer_;
    std::shared_ptr<detail::IntervalWaiter> waiter_;  // made by the first notify_when_due()
    Clock::duration period_;
    Clock::time_point start_;
    Clock::time_point next_;
};

}  // namespace tapewell::rt
