// Runtime, tasks (spawn, abort, join) and the interval timer.
#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>

#include "log.hpp"
#include "rt/interval.hpp"
#include "rt/mutex.hpp"
#include "rt/queue.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"
#include "unit/rt_test_support.hpp"

namespace tapewell::rt {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test::drain;
using test::forever;
using test::run_blocking;
using test::sleep_for;

// ---------------------------------------------------------------- tasks

TEST(Task, JoinWaitsForTheTaskAndFinishedFollowsIt) {
    Runtime rt;
    auto [tx, rx] = make_watch<int>(0);
    auto task = spawn(
        rt.executor(),
        [](WatchReceiver<int> w) -> asio::awaitable<void> { co_await w.changed(); }(rx), "waiter");
    EXPECT_EQ(task.name(), "waiter");
    EXPECT_FALSE(task.finished());
    tx.send(1);
    run_blocking(rt.executor(), task.join());
    EXPECT_TRUE(task.finished());
    run_blocking(rt.executor(), task.join());  // joining a finished task returns at once

    TaskHandle empty;
    EXPECT_FALSE(empty);
    EXPECT_TRUE(empty.finished());
    empty.abort();
    run_blocking(rt.executor(), empty.join());
}

struct AbortRecord {
    bool first_aborted = false;
    bool timer_aborted = false;
    bool queue_aborted = false;
    bool reached_end = false;
};

asio::awaitable<void> keeps_awaiting_after_abort(AbortRecord& r, QueueReceiver<int>& rx) {
    auto aborted = [](const asio::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    };
    try {
        co_await forever();
    } catch (const asio::system_error& e) {
        r.first_aborted = aborted(e);
    }
    try {
        co_await sleep_for(1ms);
    } catch (const asio::system_error& e) {
        r.timer_aborted = aborted(e);
    }
    try {
        co_await rx.recv();  // an item is ready: must still throw
    } catch (const asio::system_error& e) {
        r.queue_aborted = aborted(e);
    }
    r.reached_end = true;
}

TEST(Task, AbortEndsTheCurrentAwaitAndEveryLaterOne) {
    asio::io_context ctx;
    auto [tx, rx] = make_bounded_queue<int>(1);
    int item = 1;
    ASSERT_TRUE(tx.try_send(item));
    AbortRecord r;
    auto task = spawn(ctx.get_executor(), keeps_awaiting_after_abort(r, rx), "stubborn");
    drain(ctx);  // parked in its first await
    EXPECT_FALSE(r.first_aborted);
    task.abort();
    task.abort();  // repeated aborts are harmless
    drain(ctx);
    EXPECT_TRUE(task.finished());
    EXPECT_TRUE(r.first_aborted);
    EXPECT_TRUE(r.timer_aborted);
    EXPECT_TRUE(r.queue_aborted);
    EXPECT_TRUE(r.reached_end);
    EXPECT_EQ(rx.size(), 1u);
    task.abort();  // and so is aborting a finished task
    drain(ctx);
}

TEST(Task, AbortBeforeTheTaskRunsEndsItAtItsFirstAwait) {
    asio::io_context ctx;
    bool started = false, passed_first_await = false;
    auto task = spawn(
        ctx.get_executor(),
        [](bool& s, bool& p) -> asio::awaitable<void> {
            s = true;
            // Long enough that only the abort can end it: a short timer may
            // complete before the posted abort reaches it on a slow machine.
            co_await sleep_for(10s);
            p = true;
        }(started, passed_first_await),
        "early");
    task.abort();
    ctx.run();
    EXPECT_TRUE(task.finished());
    EXPECT_TRUE(started);
    EXPECT_FALSE(passed_first_await);
}

TEST(Task, EscapedExceptionIsLoggedWithTheTaskNameAndAbortIsNot) {
    log::Capture capture(false);
    Runtime rt;
    auto failing = spawn(
        rt.executor(),
        []() -> asio::awaitable<void> {
            co_await sleep_for(1ms);
            throw std::runtime_error("boom");
        }(),
        "depth loop");
    auto aborted = spawn(rt.executor(), forever(), "quiet loop");
    // Aborting a race cancels every branch: several operation_aborted at once.
    auto aborted_race = spawn(
        rt.executor(), []() -> asio::awaitable<void> { co_await (forever() || forever()); }(),
        "quiet race");
    aborted.abort();
    aborted_race.abort();
    run_blocking(rt.executor(), failing.join());
    run_blocking(rt.executor(), aborted.join());
    run_blocking(rt.executor(), aborted_race.join());
    const std::string text = capture.text();
    EXPECT_NE(text.find("ERROR tapewell::rt: Task depth loop failed: boom"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("quiet"), std::string::npos) << text;

    // The runtime is unharmed.
    EXPECT_EQ(run_blocking(rt.executor(), []() -> asio::awaitable<int> { co_return 7; }()), 7);
}

TEST(Task, JoinIsCancellableAndDroppingAHandleLeavesTheTaskRunning) {
    Runtime rt;
    auto [tx, rx] = make_watch<int>(0);
    auto [done_tx, done_rx] = make_watch<bool>(false);
    auto handle = spawn(
        rt.executor(),
        [](WatchReceiver<int> w, WatchSender<bool> done) -> asio::awaitable<void> {
            const bool changed = co_await w.changed();
            if (changed) done.send(true);
        }(rx, std::move(done_tx)),
        "watcher");

    const auto winner =
        run_blocking(rt.executor(), [](TaskHandle& h) -> asio::awaitable<std::size_t> {
            co_return (co_await (h.join() || sleep_for(5ms))).index();
        }(handle));
    EXPECT_EQ(winner, 1u);
    EXPECT_FALSE(handle.finished());

    { TaskHandle dropped = std::move(handle); }
    tx.send(1);
    // Had the task been stopped, its `done` sender would be gone: false.
    EXPECT_TRUE(run_blocking(rt.executor(), [](WatchReceiver<bool> done) -> asio::awaitable<bool> {
        co_await done.changed();
        co_return done.borrow();
    }(done_rx)));
}

// Starts one task blocked on each kind of rt wait. Each frame keeps alive the
// primitive it waits on: a reference cycle that only the context's shutdown
// can break (ASan's leak check watches this).
void spawn_blocked_tasks(const asio::any_io_executor& ex) {
    auto [tx, rx] = make_bounded_queue<int>(1);
    int item = 0;
    EXPECT_TRUE(tx.try_send(item));
    spawn_detached(
        ex, [](QueueSender<int> q) -> asio::awaitable<void> { co_await q.send(1); }(tx),
        "blocked sender");
    spawn_detached(
        ex, [](QueueSender<int> q) -> asio::awaitable<void> { co_await q.receiver_gone(); }(tx),
        "gone waiter");
    spawn_detached(
        ex, [](QueueReceiver<int>) -> asio::awaitable<void> { co_await forever(); }(std::move(rx)),
        "holder");

    auto [tx2, rx2] = make_bounded_queue<int>(1);
    spawn_detached(
        ex,
        [](QueueReceiver<int> q, QueueSender<int>) -> asio::awaitable<void> { co_await q.recv(); }(
                                                       std::move(rx2), std::move(tx2)),
        "blocked receiver");

    auto [wtx, wrx] = make_watch<int>(0);
    spawn_detached(
        ex,
        [](WatchReceiver<int> w, WatchSender<int>) -> asio::awaitable<void> {
            co_await w.changed();
        }(wrx, std::move(wtx)),
        "blocked watcher");

    auto lock = std::make_shared<AsyncLock>();
    auto held = std::make_shared<AsyncLock::Guard>(lock->try_lock());
    spawn_detached(
        ex,
        [](std::shared_ptr<AsyncLock> m, std::shared_ptr<AsyncLock::Guard>)
            -> asio::awaitable<void> { co_await m->lock(); }(lock, held),
        "blocked locker");

    spawn_detached(
        ex,
        [](TaskHandle h) -> asio::awaitable<void> {
            co_await h.join();
        }(spawn(ex, forever(), "forever")),
        "blocked joiner");
}

TEST(Runtime, ContextShutdownFreesCoroutinesBlockedOnPrimitives) {
    asio::io_context ctx;
    spawn_blocked_tasks(ctx.get_executor());
    drain(ctx);  // every task is parked now
}

TEST(Runtime, DestroyingItWithBlockedTasksDoesNotHang) {
    auto rt = std::make_unique<Runtime>(2);
    spawn_blocked_tasks(rt->executor());
    rt.reset();
}

TEST(Runtime, AThrowingHandlerIsLoggedAndTheThreadKeepsRunning) {
    log::Capture capture(false);
    Runtime rt(1);
    asio::post(rt.executor(), [] { throw std::runtime_error("stray"); });
    EXPECT_EQ(run_blocking(rt.executor(), []() -> asio::awaitable<int> { co_return 3; }()), 3);
    EXPECT_NE(capture.text().find("stray"), std::string::npos);
    EXPECT_EQ(rt.thread_count(), 1u);
    EXPECT_FALSE(rt.on_runtime_thread());
}

// ---------------------------------------------------------------- interval

using Clock = Interval::Clock;

// The deadline is a grid point, lies after `before` and is the first such.
void expect_on_grid_after(const Interval& iv, Clock::time_point before, Clock::time_point after) {
    const auto offset = iv.next_deadline() - iv.start();
    EXPECT_EQ(offset % iv.period(), Clock::duration::zero());
    EXPECT_GT(iv.next_deadline(), before);
    EXPECT_LE(iv.next_deadline() - iv.period(), after);
}

TEST(Interval, FirstTickIsDueAtOnceAndTakenOnce) {
    asio::io_context ctx;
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
                ok = ok && offset % iv.period() == Clock::duration::zero() &&
                     iv.next_deadline() > before && iv.next_deadline() - iv.period() <= after;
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
    Interval iv(ctx.get_executor(), 1h);
    ASSERT_TRUE(iv.consume());
    const auto deadline = iv.next_deadline();
    std::size_t winner = 9;
    spawn(
        ctx.get_executor(),
        [](Interval& timer, std::size_t& w) -> asio::awaitable<void> {
            w = (co_await (timer.tick() || sleep_for(1ms))).index();
        }(iv, winner),
        "race");
    ctx.run();
    EXPECT_EQ(winner, 1u);
    EXPECT_EQ(iv.next_deadline(), deadline);

    Interval soon(ctx.get_executor(), 5ms);
    ASSERT_TRUE(soon.consume());
    spawn(
        ctx.get_executor(),
        [](Interval& timer) -> asio::awaitable<void> { co_await timer.wait_due(); }(soon), "wait");
    ctx.restart();
    ctx.run();
    EXPECT_TRUE(soon.due());
    EXPECT_TRUE(soon.consume());
}

}  // namespace
}  // namespace tapewell::rt
