// Tasks: spawn, abort, join, and what an escaped exception logs.
#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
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

#include "core/log.hpp"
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
using test::drain;
using test::forever;
using test::run_blocking;
using test::sleep_for;

// ---------------------------------------------------------------- tasks

TEST(Task, JoinWaitsForTheTaskAndFinishedFollowsIt) {
    Runtime rt;
    auto [tx, rx] = make_watch<int>(0);
    // The receiver starts with the initial 0 already seen, so changed() cannot complete before the
    // send below. That keeps the finished() check deterministic even if a runtime thread is
    // already running the task.
    auto task = spawn(
        rt.executor(),
        [](WatchReceiver<int> w) -> asio::awaitable<void> { co_await w.changed(); }(rx), "waiter");
    EXPECT_EQ(task.name(), "waiter");
    EXPECT_FALSE(task.finished());
    // The task may not have reached changed() yet. Its copy of the receiver must still see this
    // value as new, or the join would run into the timeout of run_blocking.
    tx.send(1);
    run_blocking(rt.executor(), task.join());
    EXPECT_TRUE(task.finished());
    run_blocking(rt.executor(), task.join());  // joining a finished task returns at once

    // A default-constructed handle refers to no task: it tests false, counts as finished, and both
    // abort() and join() return without effect.
    TaskHandle empty;
    EXPECT_FALSE(empty);
    EXPECT_TRUE(empty.finished());
    empty.abort();
    run_blocking(rt.executor(), empty.join());
}

// Filled in by the coroutine through a reference, so it must outlive the task. An abort flag turns
// true only for operation_aborted; an await that succeeds or fails with another error leaves it
// false.
struct AbortRecord {
    bool first_aborted = false;
    bool timer_aborted = false;
    bool queue_aborted = false;
    bool reached_end = false;
};

// Swallows the error of each await and goes on to the next, which shows whether an abort sticks or
// is used up by the first await it ends.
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
    // Makes the later recv() ready at once, so a recv() that ignored the abort would succeed and
    // leave queue_aborted false.
    ASSERT_TRUE(tx.try_send(item));
    AbortRecord r;
    auto task = spawn(ctx.get_executor(), keeps_awaiting_after_abort(r, rx), "stubborn");
    drain(ctx);  // parked in its first await
    EXPECT_FALSE(r.first_aborted);
    task.abort();
    task.abort();  // repeated aborts are harmless
    // Draining polls and does not wait for timers, so the task can finish here only if the abort
    // also cuts short the 1ms sleep.
    drain(ctx);
    EXPECT_TRUE(task.finished());
    EXPECT_TRUE(r.first_aborted);
    EXPECT_TRUE(r.timer_aborted);
    EXPECT_TRUE(r.queue_aborted);
    EXPECT_TRUE(r.reached_end);
    // The aborted recv() threw without taking the item queued at the start.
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
    // Nothing runs until ctx.run(), so the abort is requested before the body has started. The
    // body still runs up to its first await, hence started is true.
    task.abort();
    ctx.run();
    EXPECT_TRUE(task.finished());
    EXPECT_TRUE(started);
    EXPECT_FALSE(passed_first_await);
}

TEST(Task, EscapedExceptionIsLoggedWithTheTaskNameAndAbortIsNot) {
    // Declared before the runtime and so destroyed after it: the capture is in place for as long
    // as the runtime's threads may log.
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
    aborted.abort();
    // join() returns normally even though the task threw; run_blocking would rethrow an error from
    // it. Both joins come before the text is read, so that both tasks have ended by then.
    run_blocking(rt.executor(), failing.join());
    run_blocking(rt.executor(), aborted.join());
    const std::string text = capture.text();
    EXPECT_NE(text.find("ERROR tapewell::rt: Task depth loop failed: boom"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("quiet"), std::string::npos) << text;

    // The runtime is unharmed.
    EXPECT_EQ(run_blocking(rt.executor(), []() -> asio::awaitable<int> { co_return 7; }()), 7);
}

TEST(Task, JoinIsCancellableAndDroppingAHandleLeavesTheTaskRunning) {
    asio::io_context ctx;
    auto [tx, rx] = make_watch<int>(0);
    bool done = false;
    auto handle = spawn(
        ctx.get_executor(),
        [](WatchReceiver<int> w, bool& d) -> asio::awaitable<void> { d = co_await w.changed(); }(
                                              rx, done),
        "watcher");

    // An aborted join ends with operation_aborted and leaves the task alone.
    bool join_aborted = false;
    // The coroutine holds the handle by reference, so the handle may be moved away only once the
    // joiner has finished.
    auto joiner = spawn(
        ctx.get_executor(),
        [](const TaskHandle& h, bool& aborted) -> asio::awaitable<void> {
            try {
                co_await h.join();
            } catch (const asio::system_error& e) {
                aborted = e.code() == asio::error::operation_aborted;
            }
        }(handle, join_aborted),
        "joiner");
    drain(ctx);  // the join is parked
    EXPECT_FALSE(joiner.finished());
    joiner.abort();
    drain(ctx);
    EXPECT_TRUE(joiner.finished());
    EXPECT_TRUE(join_aborted);
    EXPECT_FALSE(handle.finished());

    { TaskHandle dropped = std::move(handle); }
    tx.send(1);
    drain(ctx);
    EXPECT_TRUE(done);  // still running after its handle went, it saw the change
}

}  // namespace
}  // namespace tapewell::rt
