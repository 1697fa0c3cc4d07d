// wait_any over queue, watch and interval: which source wakes it, that it
// takes nothing, cancellation, shutdown with a wait pending, and a
// multi-threaded loop that loses, duplicates or reorders nothing.
#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rt/interval.hpp"
#include "rt/queue.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/wait_any.hpp"
#include "rt/watch.hpp"
#include "unit/rt_test_support.hpp"

namespace tapewell::rt {
namespace {

using namespace std::chrono_literals;
using test::drain;
using test::run_blocking;

// A watch, a queue's receiving end, a queue's sending end (whose receiver
// the test may drop) and an interval: the four kinds of source.
struct Sources {
    explicit Sources(const asio::any_io_executor& ex, Interval::Clock::duration period = 1h)
        : interval(ex, period) {
        (void)interval.consume();  // the first tick is due at once; start undue
    }

    std::pair<WatchSender<int>, WatchReceiver<int>> watch = make_watch<int>(0);
    std::pair<QueueSender<int>, QueueReceiver<int>> queue = make_bounded_queue<int>(4);
    std::pair<QueueSender<int>, std::optional<QueueReceiver<int>>> other = [] {
        auto [tx, rx] = make_bounded_queue<int>(4);
        return std::pair<QueueSender<int>, std::optional<QueueReceiver<int>>>(std::move(tx),
                                                                              std::move(rx));
    }();
    Interval interval;
};

asio::awaitable<void> wait_on(Sources& s, std::optional<std::size_t>& woke) {
    const WaitSource sources[] = {s.watch.second.changed_source(), s.queue.second.readable_source(),
                                  s.other.first.receiver_gone_source()};
    woke = co_await wait_any(sources, &s.interval);
}

using WaitAnyTest = test::SingleThread;

TEST_F(WaitAnyTest, EachKindOfSourceWakesAParkedWaitAndNothingIsTaken) {
    struct Case {
        std::string name;
        void (*fire)(Sources&);
        std::size_t index;
    };
    const Case cases[] = {
        {"watch sent", [](Sources& s) { s.watch.first.send(7); }, 0},
        {"item queued",
         [](Sources& s) {
             int v = 5;
             EXPECT_TRUE(s.queue.first.try_send(v));
         },
         1},
        {"queue ended", [](Sources& s) { auto dropped = std::move(s.queue.first); }, 1},
        {"receiver gone", [](Sources& s) { s.other.second.reset(); }, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sources s(ctx_.get_executor());
        std::optional<std::size_t> woke;
        auto waiter = go(wait_on(s, woke));
        run();
        EXPECT_FALSE(woke.has_value());
        c.fire(s);
        run();
        ASSERT_EQ(woke, c.index);
        EXPECT_TRUE(waiter.finished());
        // Taken by nobody: the value, the item or the end is still there.
        if (c.index == 0) {
            EXPECT_TRUE(s.watch.second.has_changed());
        }
        if (c.name == "item queued") {
            EXPECT_EQ(s.queue.second.try_recv(), 5);
        }
        if (c.name == "queue ended") {
            EXPECT_TRUE(s.queue.second.ended());
        }
    }
}

TEST_F(WaitAnyTest, TheIntervalWakesItWithTheIndexAfterTheSources) {
    Sources s(ctx_.get_executor(), 20ms);
    std::optional<std::size_t> woke;
    auto waiter = go(wait_on(s, woke));
    ctx_.run_for(test::kTimeout);  // returns once the timer has fired and the task ended
    EXPECT_EQ(woke, 3u);
    EXPECT_TRUE(s.interval.due());  // waiting for it took no tick
}

TEST_F(WaitAnyTest, WhenSeveralAreReadyTheFirstInOrderWinsWithoutWaiting) {
    Sources s(ctx_.get_executor(), 1ms);
    int v = 1;
    ASSERT_TRUE(s.queue.first.try_send(v));
    s.other.second.reset();
    std::this_thread::sleep_for(2ms);  // let the interval fall due (not a synchronisation)
    std::optional<std::size_t> woke;
    auto waiter = go(wait_on(s, woke));
    run();
    EXPECT_EQ(woke, 1u);
    s.watch.first.send(2);
    auto again = go(wait_on(s, woke));
    run();
    EXPECT_EQ(woke, 0u);
}

TEST_F(WaitAnyTest, AbortingAParkedWaitEndsItAndTheSourcesStillServeTheNextWait) {
    Sources s(ctx_.get_executor());
    std::optional<std::size_t> woke;
    auto waiter = go(wait_on(s, woke));
    run();
    waiter.abort();
    run();
    EXPECT_TRUE(waiter.finished());
    EXPECT_FALSE(woke.has_value());

    // The aborted wait's nodes are gone from the lists: a new wait is woken
    // by the next item, and the item is still there to take.
    auto next = go(wait_on(s, woke));
    run();
    int v = 9;
    ASSERT_TRUE(s.queue.first.try_send(v));
    run();
    EXPECT_EQ(woke, 1u);
    EXPECT_EQ(s.queue.second.try_recv(), 9);
}

TEST(WaitAnyShutdown, AWaitPendingWhenTheContextIsDestroyedIsFreedWithoutRunning) {
    // The suspended coroutine is destroyed with the context (its frame's
    // probe with it), and the sources, which outlive the context, find no
    // node of the destroyed wait and serve a later wait.
    test::FrameCount frames;
    asio::io_context sources_ctx;  // the interval's timer lives here
    Sources s(sources_ctx.get_executor());
    std::optional<std::size_t> woke;
    {
        asio::io_context ctx;
        auto waiter = spawn(
            ctx.get_executor(),
            [](Sources& src, std::optional<std::size_t>& w, test::FrameCount::Probe)
                -> asio::awaitable<void> { co_await wait_on(src, w); }(s, woke, frames.probe()),
            "waiter");
        drain(ctx);
        EXPECT_EQ(frames.count(), 1);
    }
    EXPECT_EQ(frames.count(), 0);
    EXPECT_FALSE(woke.has_value());
    s.watch.first.send(1);  // finds no node of the destroyed wait
    EXPECT_TRUE(s.watch.second.has_changed());
    auto again = spawn(sources_ctx.get_executor(), wait_on(s, woke), "again");
    drain(sources_ctx);
    EXPECT_EQ(woke, 0u);
}

// A loop in the shape of the program's publish loop: shutdown first,
// then the queue, then the interval, sleeping in wait_any between them.
struct LoopResult {
    std::vector<int> items;
    int ticks = 0;
    bool stopped_by_signal = false;
};

asio::awaitable<void> priority_loop(WatchReceiver<bool>& shutdown, QueueReceiver<int>& rx,
                                    LoopResult& out) {
    Interval interval(co_await asio::this_coro::executor, 1ms);
    std::vector<int> batch;
    for (;;) {
        if (shutdown.has_changed()) {
            if (shutdown.borrow_and_update()) {
                out.stopped_by_signal = true;
                co_return;
            }
        } else if (rx.try_recv_batch(batch, 64) > 0) {
            out.items.insert(out.items.end(), batch.begin(), batch.end());
            batch.clear();
        } else if (rx.ended()) {
            co_return;
        } else if (interval.consume()) {
            ++out.ticks;
        } else {
            const WaitSource sources[] = {shutdown.changed_source(), rx.readable_source()};
            co_await wait_any(sources, &interval);
        }
    }
}

TEST(WaitAnyLoop, ReceivesEveryItemInOrderAcrossThreadsUntilTheQueueEnds) {
    constexpr int kItems = 200000;
    Runtime rt(2);
    auto ex = rt.executor();
    auto [tx, rx] = make_bounded_queue<int>(1000);
    auto [sd_tx, sd_rx] = make_watch<bool>(false);
    LoopResult out;
    auto loop = spawn(ex, priority_loop(sd_rx, rx, out), "loop");
    // Unrelated watch traffic while the loop runs: false never stops it.
    std::thread noise([&sd_tx = sd_tx] {
        for (int i = 0; i < 2000; ++i) sd_tx.send(false);
    });
    spawn_detached(
        ex,
        [](QueueSender<int> q, int n) -> asio::awaitable<void> {
            for (int i = 0; i < n; ++i) co_await q.send(i);
        }(std::move(tx), kItems),
        "producer");
    run_blocking(ex, loop.join());
    noise.join();
    EXPECT_FALSE(out.stopped_by_signal);
    ASSERT_EQ(out.items.size(), static_cast<std::size_t>(kItems));
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(out.items[static_cast<std::size_t>(i)], i);
}

TEST(WaitAnyLoop, AShutdownSentFromAnotherThreadWakesAnIdleLoop) {
    Runtime rt(2);
    auto ex = rt.executor();
    auto [tx, rx] = make_bounded_queue<int>(10);
    auto [sd_tx, sd_rx] = make_watch<bool>(false);
    LoopResult out;
    auto loop = spawn(ex, priority_loop(sd_rx, rx, out), "loop");
    sd_tx.send(true);
    run_blocking(ex, loop.join());
    EXPECT_TRUE(out.stopped_by_signal);
}

}  // namespace
}  // namespace tapewell::rt
