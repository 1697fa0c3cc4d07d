#include "rt/interval.hpp"

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <stdexcept>

#include "rt/wait.hpp"

namespace tapewell::rt {

Interval::Interval(const asio::any_io_executor& executor, Clock::duration period)
    : timer_(executor), period_(period), start_(Clock::now()), next_(start_) {
    if (period <= Clock::duration::zero())
        throw std::invalid_argument("interval period must be positive");
}

bool Interval::due() const {
    return Clock::now() >= next_;
}

bool Interval::consume() {
    const auto now = Clock::now();
    if (now < next_) return false;
    take(now);
    return true;
}

void Interval::take(Clock::time_point now) {
    // Periods completed since the start, plus one: the first grid point after
    // `now`. Skipping by arithmetic rather than stepping keeps a long stall
    // from costing a loop per missed tick.
    const auto elapsed = now - start_;
    next_ = start_ + (elapsed / period_ + 1) * period_;
}

void Interval::notify_when_due(detail::WaitNode* wait, std::size_t index,
                               detail::IntervalWaiter::Fire fire) {
    if (!waiter_) waiter_ = std::make_shared<detail::IntervalWaiter>();
    detail::IntervalWaiter& waiter = *waiter_;
    waiter.drop();
    wait->add_ref();
    waiter.wait = wait;
    waiter.index = index;
    waiter.fire = fire;
    if (waiter.armed_for == next_) return;  // armed by an earlier wait
    waiter.armed_for = next_;
    timer_.expires_at(next_);
    timer_.async_wait([shared = waiter_, deadline = next_](std::error_code ec) {
        // Cancelled, or re-armed for another deadline after this one expired.
        if (ec || shared->armed_for != deadline) return;
        shared->armed_for = Clock::time_point::min();
        if (detail::WaitNode* woken = std::exchange(shared->wait, nullptr))
            shared->fire(woken, shared->index);
    });
}

// tick() and wait_due() set the timer themselves.
void Interval::disarm_for_waiters() noexcept {
    if (waiter_) waiter_->armed_for = Clock::time_point::min();
}

asio::awaitable<void> Interval::tick() {
    for (;;) {
        detail::throw_if_cancelled(co_await asio::this_coro::cancellation_state);
        const auto now = Clock::now();
        if (now >= next_) {
            take(now);
            co_return;
        }
        disarm_for_waiters();
        timer_.expires_at(next_);
        co_await timer_.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<void> Interval::wait_due() {
    for (;;) {
        detail::throw_if_cancelled(co_await asio::this_coro::cancellation_state);
        if (due()) co_return;
        disarm_for_waiters();
        timer_.expires_at(next_);
        co_await timer_.async_wait(asio::use_awaitable);
    }
}

}  // namespace tapewell::rt
