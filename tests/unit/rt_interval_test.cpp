// Interval: the grid of deadlines, skipped ticks, tick() and wait_due(),
// and cancellation.
#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "rt/interval.hpp"
#include "rt/task.hpp"
#include "unit/rt_test_support.hpp"

namespace tapewell::rt {
namespace {

using namespace std::chrono_literals;
using test::drain;

using Clock = Interval::Clock;

// The deadline is a grid point, lies after `before` and is the first such.
void expect_on_grid_after(const Interval& iv, Clock::time_point before, Clock::time_point after) {
    // An offset from start() that divides evenly by the period lies on the grid: 60 ms into a 10
    // ms interval leaves 0, 63 ms would leave 3.
    const auto offset = iv.next_deadline() - iv.start();
    EXPECT_EQ(offset % iv.period(), Clock::duration::zero());
    EXPECT_GT(iv.next_deadline(), before);
    // The consume read the clock at some moment between `before` and `after`, so the lower bound
    // is tested against one and the upper bound against the other. A grid point passing between
    // the two reads then fails neither check.
    EXPECT_LE(iv.next_deadline() - iv.period(), after);
}

TEST(Interval, FirstTickIsDueAtOnceAndTakenOnce) {
    asio::io_context ctx;
    // With a period of an hour no second tick can fall due while the test runs.
    Interval iv(ctx.get_executor(), 1h);
    EXPECT_TRUE(iv.due());
    EXPECT_TRUE(iv.consume());
    EXPECT_FALSE(iv.due());
    EXPECT_FALSE(iv.consume());
    EXPECT_EQ(iv.next_deadline(), iv.start() + 1h);
    EXPECT_THROW(Interval(ctx.get_executor(), 0s), std::invalid_argument);
}

TEST(Interval, MissedTicksAreSkippedNotBunched) {
    asio::io_context ctx;
    Interval iv(ctx.get_executor(), 10ms);
    ASSERT_TRUE(iv.consume());
    // sleep_for() sleeps at least this long, so the consume below runs 55 ms or more after start()
    // and the next grid point is 60 ms or later. A slow machine only moves it further out.
    std::this_thread::sleep_for(55ms);  // a busy handler: five periods missed
    EXPECT_TRUE(iv.due());
    const auto before = Clock::now();
    EXPECT_TRUE(iv.consume());
    const auto after = Clock::now();
    expect_on_grid_after(iv, before, after);
    // The deadline lies in the future: the missed ticks are gone, not queued.
    EXPECT_GE(iv.next_deadline() - iv.start(), 6 * iv.period());
}

TEST(Interval, TickWaitsForTheGridAndABusyLoopGetsOneTickPerPass) {
    asio::io_context ctx;
    int ticks = 0;
    bool all_on_grid = true;
    spawn(
        ctx.get_executor(),
        [](int& count, bool& ok) -> asio::awaitable<void> {
            Interval iv(co_await asio::this_coro::executor, 10ms);
            for (int pass = 0; pass < 4; ++pass) {
                const auto before = Clock::now();
                co_await iv.tick();
                const auto after = Clock::now();
                ++count;
                const auto offset = iv.next_deadline() - iv.start();
                // The conditions of expect_on_grid_after(), folded into one flag that stays false
                // once any pass has failed.
                ok = ok && offset % iv.period() == Clock::duration::zero() &&
                     iv.next_deadline() > before && iv.next_deadline() - iv.period() <= after;
                // Blocks the thread, so the next tick is overdue when tick() is called. Tick 1
                // sets the deadline to 10 ms; at 25 ms the second pass takes that one tick and the
                // deadline moves to 30 ms or later.
                std::this_thread::sleep_for(25ms);  // busier than the 10 ms period
            }
        }(ticks, all_on_grid),
        "ticker");
    ctx.run();
    EXPECT_EQ(ticks, 4);
    EXPECT_TRUE(all_on_grid);
}

TEST(Interval, CancelledTickTakesNothingAndWaitDueConsumesNothing) {
    asio::io_context ctx;
    auto tick_task = [](Interval& timer) -> asio::awaitable<void> { co_await timer.tick(); };
    // Aborted while parked on the timer.
    Interval iv(ctx.get_executor(), 1h);
    // Takes the tick that is due at once; otherwise tick() would return without parking.
    ASSERT_TRUE(iv.consume());
    const auto deadline = iv.next_deadline();
    auto parked = spawn(ctx.get_executor(), tick_task(iv), "parked");
    drain(ctx);
    EXPECT_FALSE(parked.finished());
    parked.abort();
    drain(ctx);
    EXPECT_TRUE(parked.finished());
    EXPECT_EQ(iv.next_deadline(), deadline);
    // Called in a coroutine already cancelled, with a tick due: it throws
    // and the tick stays.
    Interval due_now(ctx.get_executor(), 1h);
    bool threw = false;
    auto late = spawn(
        ctx.get_executor(),
        [](Interval& timer, bool& t) -> asio::awaitable<void> {
            // Gives the abort something to interrupt. Its error is swallowed so that the coroutine
            // goes on and reaches tick() after its cancellation.
            try {
                co_await test::forever();
            } catch (const asio::system_error&) {
            }
            try {
                co_await timer.tick();
            } catch (const asio::system_error& e) {
                t = e.code() == asio::error::operation_aborted;
            }
        }(due_now, threw),
        "late");
    drain(ctx);
    late.abort();
    drain(ctx);
    EXPECT_TRUE(late.finished());
    EXPECT_TRUE(threw);
    EXPECT_TRUE(due_now.due());

    Interval soon(ctx.get_executor(), 5ms);
    ASSERT_TRUE(soon.consume());
    spawn(
        ctx.get_executor(),
        [](Interval& timer) -> asio::awaitable<void> { co_await timer.wait_due(); }(soon), "wait");
    // The drains above may have left the context stopped for lack of work, and run() would then
    // return at once.
    ctx.restart();
    ctx.run();
    EXPECT_TRUE(soon.due());
    EXPECT_TRUE(soon.consume());
}

}  // namespace
}  // namespace tapewell::rt
