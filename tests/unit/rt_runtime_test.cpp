// Runtime: its threads, a throwing handler, and shutting down a context with
// coroutines parked in every kind of rt wait.
#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/log.hpp"
#include "rt/mutex.hpp"
#include "rt/queue.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"
#include "unit/rt_test_support.hpp"

namespace tapewell::rt {
namespace {

using test::drain;
using test::forever;
using test::FrameCount;
using test::run_blocking;
using Probe = FrameCount::Probe;

// Starts one task blocked on each kind of rt wait, each carrying a probe of
// `frames` in its frame; returns how many. Each frame keeps alive the
// primitive it waits on: a reference cycle that only the context's shutdown
// can break, by destroying the parked waits' handlers and with them the frames.
int spawn_blocked_tasks(const asio::any_io_executor& ex, FrameCount& frames) {
    auto [tx, rx] = make_bounded_queue<int>(1);
    int item = 0;
    EXPECT_TRUE(tx.try_send(item));
    spawn_detached(
        ex,
        [](QueueSender<int> q, Probe) -> asio::awaitable<void> { co_await q.send(1); }(
                                          tx, frames.probe()),
        "blocked sender");
    spawn_detached(
        ex,
        [](QueueSender<int> q, Probe) -> asio::awaitable<void> { co_await q.receiver_gone(); }(
                                          tx, frames.probe()),
        "gone waiter");
    spawn_detached(
        ex,
        [](QueueReceiver<int>, Probe) -> asio::awaitable<void> { co_await forever(); }(
                                          std::move(rx), frames.probe()),
        "holder");

    auto [tx2, rx2] = make_bounded_queue<int>(1);
    spawn_detached(
        ex,
        [](QueueReceiver<int> q, QueueSender<int>, Probe) -> asio::awaitable<void> {
            co_await q.recv();
        }(std::move(rx2), std::move(tx2), frames.probe()),
        "blocked receiver");

    auto [wtx, wrx] = make_watch<int>(0);
    spawn_detached(
        ex,
        [](WatchReceiver<int> w, WatchSender<int>, Probe) -> asio::awaitable<void> {
            co_await w.changed();
        }(wrx, std::move(wtx), frames.probe()),
        "blocked watcher");

    auto lock = std::make_shared<AsyncLock>();
    auto held = std::make_shared<AsyncLock::Guard>(lock->try_lock());
    spawn_detached(
        ex,
        [](std::shared_ptr<AsyncLock> m, std::shared_ptr<AsyncLock::Guard>,
           Probe) -> asio::awaitable<void> { co_await m->lock(); }(lock, held, frames.probe()),
        "blocked locker");

    auto joined = spawn(
        ex, [](Probe) -> asio::awaitable<void> { co_await forever(); }(frames.probe()), "forever");
    spawn_detached(
        ex,
        [](TaskHandle h, Probe) -> asio::awaitable<void> { co_await h.join(); }(std::move(joined),
                                                                                frames.probe()),
        "blocked joiner");
    return 8;
}

TEST(Runtime, ContextShutdownFreesCoroutinesBlockedOnPrimitives) {
    FrameCount frames;
    {
        asio::io_context ctx;
        const int spawned = spawn_blocked_tasks(ctx.get_executor(), frames);
        drain(ctx);  // every task is parked now
        EXPECT_EQ(frames.count(), spawned);
    }
    EXPECT_EQ(frames.count(), 0);  // every frame was destroyed with the context
}

TEST(Runtime, DestroyingItWithBlockedTasksDoesNotHangAndFreesThem) {
    FrameCount frames;
    auto rt = std::make_unique<Runtime>(1);
    const int spawned = spawn_blocked_tasks(rt->executor(), frames);
    // One thread runs handlers in the order they were queued: once this has
    // run, every task has run up to its wait.
    run_blocking(rt->executor(), []() -> asio::awaitable<void> { co_return; }());
    EXPECT_EQ(frames.count(), spawned);
    rt.reset();
    EXPECT_EQ(frames.count(), 0);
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

}  // namespace
}  // namespace tapewell::rt
