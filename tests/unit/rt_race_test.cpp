// awaitable_operators races over queue, watch, interval and mutex: the loser
// of a race consumes nothing, and multi-threaded stress with cancellation
// loses, duplicates or reorders nothing.
#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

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
using test::run_blocking;
using test::sleep_for;

// ------------------------------------------- both sides ready at once

// Four sources, each ready with exactly one thing to consume.
struct Sources {
    // A new interval has its first tick due, so it needs no preparation, and the long period keeps
    // a second tick from appearing.
    explicit Sources(const asio::any_io_executor& ex) : iv(ex, 1h) {
        int x = 1;
        EXPECT_TRUE(a.first.try_send(x));
        // try_send() takes an lvalue and may move from it, so x is set anew. The two queues hold
        // different values, which lets take_a() and take_b() check that they read their own.
        x = 2;
        EXPECT_TRUE(b.first.try_send(x));
        w.first.send(1);
    }

    // Tells what was taken from the state each source is left in: an empty queue, a watch with
    // nothing unseen, an interval with no tick due. The names match those the take functions
    // return, so the test can compare them directly.
    std::vector<std::string> consumed() const {
        std::vector<std::string> out;
        if (a.second.size() == 0) out.push_back("queue a");
        if (b.second.size() == 0) out.push_back("queue b");
        if (!w.second.has_changed()) out.push_back("watch");
        if (!iv.due()) out.push_back("tick");
        return out;
    }

    std::pair<QueueSender<int>, QueueReceiver<int>> a = make_bounded_queue<int>(4);
    std::pair<QueueSender<int>, QueueReceiver<int>> b = make_bounded_queue<int>(4);
    std::pair<WatchSender<int>, WatchReceiver<int>> w = make_watch<int>(0);
    Interval iv;
};

using Take = asio::awaitable<std::string> (*)(Sources&);

asio::awaitable<std::string> take_a(Sources& s) {
    EXPECT_EQ(co_await s.a.second.recv(), 1);
    co_return "queue a";
}
asio::awaitable<std::string> take_b(Sources& s) {
    EXPECT_EQ(co_await s.b.second.recv(), 2);
    co_return "queue b";
}
asio::awaitable<std::string> take_watch(Sources& s) {
    // A completed changed() also marks the value as seen, which is how consumed() notices it.
    EXPECT_TRUE(co_await s.w.second.changed());
    co_return "watch";
}
asio::awaitable<std::string> take_tick(Sources& s) {
    co_await s.iv.tick();
    co_return "tick";
}

// Runs each ordered pair of different sources, 4 x 4 less 4, so 12 races, with every source
// standing on both sides of the operator.
TEST(Race, TheLoserOfARaceBetweenReadySourcesConsumesNothing) {
    const std::pair<const char*, Take> takes[] = {
        {"recv a", take_a}, {"recv b", take_b}, {"changed", take_watch}, {"tick", take_tick}};
    for (const auto& [first_name, first] : takes) {
        for (const auto& [second_name, second] : takes) {
            // A source holds one thing to take, so racing it against itself would not be a race
            // between two ready sides.
            if (first == second) continue;
            SCOPED_TRACE(std::string(first_name) + " || " + second_name);
            // A race uses up one source, so each pair needs a fresh set.
            asio::io_context ctx;
            Sources s(ctx.get_executor());
            std::string winner;
            // The lambda captures nothing and takes all it needs as parameters: those live in the
            // coroutine frame, while captures would live in the closure object.
            auto race = [](Sources& src, Take f, Take g, std::string& w) -> asio::awaitable<void> {
                auto r = co_await (f(src) || g(src));
                // The result is a variant with one alternative per side. Both are strings here, so
                // one visitor serves whichever side won.
                w = std::visit([](const std::string& name) { return name; }, r);
            };
            auto task = spawn(ctx.get_executor(), race(s, first, second, winner), "race");
            drain(ctx);
            EXPECT_TRUE(task.finished());
            // Exactly one name may appear, and it must be the winner's. A loser that also took its
            // item would add a second name, and a winner that took nothing would leave the list
            // empty.
            EXPECT_EQ(s.consumed(), std::vector<std::string>{winner});
        }
    }
}

// ------------------------------------------- multi-threaded stress

// Small deterministic jitter for timer races: 0 to 30 microseconds.
struct Jitter {
    std::uint32_t state;
    std::chrono::microseconds next() {
        // The multiplication wraps modulo 2^32, as unsigned arithmetic does. The low bits of such
        // a generator repeat quickly, so next() uses the upper 16. From state 1 the new state is
        // 1015568748, the shift gives 15496, and 15496 % 31 makes 27 microseconds.
        state = state * 1664525u + 1013904223u;
        return std::chrono::microseconds((state >> 16) % 31);
    }
};

using Item = std::pair<int, int>;  // producer, sequence number

// Holds its own copy of the sender, so the queue can end once every producer's frame is gone.
// `sent` counts the items whose send won its race.
asio::awaitable<void> racing_producer(QueueSender<Item> tx, int producer, int items, int& sent) {
    Jitter jitter{static_cast<std::uint32_t>(producer + 1)};
    // The loop header does not advance seq; only a won send does.
    for (int seq = 0; seq < items;) {
        // When the timer wins, the send queued nothing: the same item is
        // offered again, so a send that queued and also lost would show up
        // as a duplicate.
        auto r = co_await (tx.send(Item{producer, seq}) || sleep_for(jitter.next()));
        // Index 0 is the send. Its bool must be true, as the receiver outlives the producers in
        // this test.
        if (r.index() == 0) {
            EXPECT_TRUE(std::get<0>(r));
            sent = ++seq;
        }
    }
}

// Borrows the receiver instead of owning it, so an aborted consumer leaves it intact for the next
// one to continue with.
asio::awaitable<void> racing_consumer(QueueReceiver<Item>& rx, std::vector<std::vector<int>>& got,
                                      WatchSender<int>& progress, std::uint32_t seed) {
    Jitter jitter{seed};
    int total = 0;
    for (;;) {
        auto r = co_await (rx.recv() || sleep_for(jitter.next()));
        // The timer won, so recv() must have taken nothing; an item lost here would show up as a
        // gap in the sequence.
        if (r.index() == 1) continue;
        auto item = std::get<0>(std::move(r));
        if (!item) co_return;
        // Nothing suspends between the end of the race and this push, so an abort cannot part a
        // received item from its record.
        got[static_cast<std::size_t>(item->first)].push_back(item->second);
        // The total is per consumer: a second consumer starts again from 1.
        progress.send(++total);
    }
}

// Looks at the value before waiting, so progress already made is not waited for again. The watch
// may skip values, hence a comparison with "less than" and not with one exact number. Returns
// early if the sender goes away.
asio::awaitable<void> wait_for_progress(WatchReceiver<int> rx, int at_least) {
    while (rx.borrow() < at_least) {
        const bool changed = co_await rx.changed();
        if (!changed) co_return;
    }
}

TEST(RaceStress, QueueItemsSurviveRacingSendsReceivesAndAborts) {
    constexpr int kProducers = 3;
    // Three producers offer 4500 items through 8 slots, so sends have to wait for room again and
    // again.
    constexpr int kItems = 1500;
    Runtime rt(2);
    auto ex = rt.executor();
    auto [tx, rx] = make_bounded_queue<Item>(8);
    auto [progress_tx, progress_rx] = make_watch<int>(0);
    // Each producer gets a reference to its own element, so no two tasks write the same int and
    // the vector must not be resized while they run.
    std::vector<int> sent(kProducers, 0);
    std::vector<std::vector<int>> got(kProducers);

    std::vector<TaskHandle> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.push_back(spawn(
            ex, racing_producer(tx, p, kItems, sent[static_cast<std::size_t>(p)]), "producer"));
    { auto drop = std::move(tx); }

    auto consumer = spawn(ex, racing_consumer(rx, got, progress_tx, 7), "consumer 1");
    // Returns once at least 750 items have been received, so the aborts come well into the stream
    // and not before its first item.
    run_blocking(ex, wait_for_progress(progress_rx, kItems / 2));
    consumer.abort();      // mid-stream, possibly mid-recv
    producers[0].abort();  // possibly mid-send
    // The first consumer must be finished before the second starts: both use `rx` and `got` with
    // no lock around them.
    run_blocking(ex, consumer.join());
    run_blocking(ex, producers[0].join());

    // A second consumer takes over the same receiver.
    auto consumer2 = spawn(ex, racing_consumer(rx, got, progress_tx, 11), "consumer 2");
    // This can end only because the test gave up its own sender above; while that one lived,
    // recv() would go on waiting.
    run_blocking(ex, consumer2.join());  // ends when every producer is gone
    // The queue ends as a producer drops its sender, a moment before its task
    // is marked finished: wait for each rather than look.
    for (auto& p : producers) run_blocking(ex, p.join());

    for (int p = 0; p < kProducers; ++p) {
        SCOPED_TRACE(p);
        const auto& seqs = got[static_cast<std::size_t>(p)];
        // Compares with what the producer counted, since the aborted one may have stopped
        // anywhere. An item queued by a send that reported an abort would make `seqs` one longer
        // than `sent`.
        ASSERT_EQ(seqs.size(), static_cast<std::size_t>(sent[static_cast<std::size_t>(p)]));
        // Item i must carry number i, which rules out gaps, duplicates and reordering at once: 0,
        // 1, 1 fails at i = 2.
        for (std::size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], static_cast<int>(i));
    }
    EXPECT_EQ(sent[1], kItems);
    EXPECT_EQ(sent[2], kItems);
}

// `rounds` counts attempts, not locks gained: a round lost to the timer is not repeated, so `wins`
// may end up lower.
asio::awaitable<void> racing_locker(AsyncMutex<long>& m, int rounds, long& wins,
                                    std::uint32_t seed) {
    Jitter jitter{seed};
    for (int i = 0; i < rounds; ++i) {
        auto r = co_await (m.lock() || sleep_for(jitter.next()));
        // If the losing lock() had taken the mutex and kept it, every task would be shut out from
        // here on.
        if (r.index() != 0) continue;
        auto g = std::get<0>(std::move(r));
        // Read and write are split on purpose so that broken exclusion shows. If two tasks both
        // read 10, both store 11 while `wins` grows by 2, and the final sum no longer matches.
        const long before = *g;
        // An abort that strikes here throws before the store and before the count, and unwinding
        // destroys the guard, so both totals still agree.
        if (i % 7 == 0) co_await sleep_for(0us);  // hold it across a suspension
        *g = before + 1;
        ++wins;
    }
}

TEST(RaceStress, MutexHandsEveryLockOnUnderRacesAndAborts) {
    constexpr int kTasks = 6;
    Runtime rt(2);
    auto ex = rt.executor();
    AsyncMutex<long> m(0L);
    // One counter for each of the 8 tasks, sized up front because the coroutines keep references
    // to the elements.
    std::vector<long> wins(kTasks + 2, 0);
    std::vector<TaskHandle> tasks;
    for (int t = 0; t < kTasks; ++t)
        tasks.push_back(spawn(ex,
                              racing_locker(m, 400, wins[static_cast<std::size_t>(t)],
                                            static_cast<std::uint32_t>(t + 3)),
                              "locker"));
    // Two more that get aborted while they run.
    for (int t = kTasks; t < kTasks + 2; ++t)
        tasks.push_back(spawn(ex,
                              racing_locker(m, 1000000, wins[static_cast<std::size_t>(t)],
                                            static_cast<std::uint32_t>(t + 3)),
                              "aborted locker"));
    // The six finite lockers are joined while the other two still compete with them; only then are
    // those aborted.
    for (int t = 0; t < kTasks; ++t) run_blocking(ex, tasks[static_cast<std::size_t>(t)].join());
    tasks[kTasks].abort();
    tasks[kTasks + 1].abort();
    run_blocking(ex, tasks[kTasks].join());
    run_blocking(ex, tasks[kTasks + 1].join());

    long total = 0;
    for (long w : wins) total += w;
    // All tasks are finished, so nobody can hold the lock any more and a plain try must succeed.
    // The value is then compared with the sum of the wins.
    auto g = m.try_lock();
    ASSERT_TRUE(g);  // no lock leaked
    EXPECT_EQ(*g, total);
}

asio::awaitable<void> racing_watcher(WatchReceiver<int> rx, int& last, std::uint32_t seed) {
    Jitter jitter{seed};
    for (;;) {
        // If the timer wins, the abandoned changed() must not have marked a value as seen, or the
        // next call would wait past it and the last value could be missed.
        auto r = co_await (rx.changed() || sleep_for(jitter.next()));
        if (r.index() == 1) continue;
        if (!std::get<0>(r)) co_return;  // sender gone
        const int v = rx.borrow();
        // Equal values are allowed. A send between changed() and borrow() makes borrow() return
        // the newer value already, and the next changed() then reports that same value again.
        EXPECT_GE(v, last);
        last = v;
    }
}

TEST(RaceStress, WatchersRacingTimersNeverMissTheLastValue) {
    constexpr int kValues = 3000;
    Runtime rt(2);
    auto ex = rt.executor();
    // The sender is moved into the sending coroutine below, so the watch closes when that frame
    // goes, and that is what ends both watchers.
    auto [tx, rx] = make_watch<int>(0);
    int last1 = 0, last2 = 0;
    auto w1 = spawn(ex, racing_watcher(rx, last1, 5), "watcher 1");
    auto w2 = spawn(ex, racing_watcher(rx, last2, 9), "watcher 2");
    auto sender = spawn(
        ex,
        [](WatchSender<int> w, int n) -> asio::awaitable<void> {
            for (int v = 1; v <= n; ++v) {
                w.send(v);
                if (v % 3 == 0) co_await sleep_for(0us);
            }
        }(std::move(tx), kValues),
        "sender");
    run_blocking(ex, w1.join());
    run_blocking(ex, w2.join());
    EXPECT_EQ(last1, kValues);
    EXPECT_EQ(last2, kValues);
}

// ------------------------------------------- a priority loop over all three

struct LoopResult {
    std::vector<int> items;
    int ticks = 0;
    // Counts passes through the loop, so that a test can tell a parked loop from a spinning one.
    int iterations = 0;
    bool stopped_by_signal = false;
};

// The shape of a publishing loop: shutdown signal first, then records, then
// the timer; waits only when none is ready, on non-consuming waits (except
// changed(), whose result is acted on at once).
asio::awaitable<void> priority_loop(WatchReceiver<bool> shutdown, QueueReceiver<int>& rx,
                                    Interval::Clock::duration period, LoopResult& out) {
    Interval iv(co_await asio::this_coro::executor, period);
    // Cleared once the watch is closed. changed() then returns false without waiting, so a race
    // that included it would end immediately on every pass.
    bool watching = true;
    for (;;) {
        ++out.iterations;
        // Each record or tick ends its pass with `continue`, so the signal is looked at again
        // between any two of them.
        if (watching && shutdown.has_changed()) {
            // Reading must also mark the value as seen: with plain borrow(), a value of false
            // would leave has_changed() true and the loop would never get past this branch.
            if (shutdown.borrow_and_update()) {
                out.stopped_by_signal = true;
                co_return;
            }
            continue;
        }
        if (auto v = rx.try_recv()) {
            out.items.push_back(*v);
            continue;
        }
        // Comes after try_recv(), so queued records are handed out before the loop ends.
        if (rx.ended()) co_return;
        // Reached only when no record was ready, so a steady stream postpones ticks.
        if (iv.consume()) {
            ++out.ticks;
            continue;
        }
        if (watching && shutdown.closed()) watching = false;  // never race a closed watch: it spins
        if (watching) {
            // wait_readable() and wait_due() take nothing, so it does not matter which of them
            // wins or is cancelled: the next pass fetches the record or tick itself, in the order
            // of priority.
            auto r = co_await (shutdown.changed() || rx.wait_readable() || iv.wait_due());
            // changed() has marked the value as seen, so the check at the top would not find it
            // again. A value of false falls through to the next pass.
            if (r.index() == 0 && std::get<0>(r) && shutdown.borrow()) {
                out.stopped_by_signal = true;
                co_return;
            }
        } else {
            co_await (rx.wait_readable() || iv.wait_due());
        }
    }
}

TEST(PriorityLoop, ReceivesEveryRecordInOrderUntilTheQueueEnds) {
    constexpr int kItems = 100000;
    Runtime rt(2);
    auto ex = rt.executor();
    auto [tx, rx] = make_bounded_queue<int>(1000);
    auto [sd_tx, sd_rx] = make_watch<bool>(false);
    LoopResult out;
    auto loop = spawn(ex, priority_loop(sd_rx, rx, 1ms, out), "loop");
    spawn_detached(
        ex,
        [](QueueSender<int> q, int n) -> asio::awaitable<void> {
            for (int i = 0; i < n; ++i) co_await q.send(i);
        }(std::move(tx), kItems),
        "producer");
    // The producer's frame holds the only sender, so the loop ends when that frame is gone and the
    // queue has been emptied.
    run_blocking(ex, loop.join());
    EXPECT_FALSE(out.stopped_by_signal);
    ASSERT_EQ(out.items.size(), static_cast<std::size_t>(kItems));
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(out.items[static_cast<std::size_t>(i)], i);
    EXPECT_GE(out.ticks, 1);  // the first tick is due at once
}

TEST(PriorityLoop, ShutdownComesBeforeQueuedRecords) {
    asio::io_context ctx;
    auto [tx, rx] = make_bounded_queue<int>(1000);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(tx.try_send(i));
    auto [sd_tx, sd_rx] = make_watch<bool>(false);
    // Sent before the loop starts, so its first pass already finds the change and returns with all
    // 100 records untouched.
    sd_tx.send(true);
    LoopResult out;
    spawn(ctx.get_executor(), priority_loop(sd_rx, rx, 1h, out), "loop");
    drain(ctx);
    EXPECT_TRUE(out.stopped_by_signal);
    EXPECT_TRUE(out.items.empty());
}

TEST(PriorityLoop, WakesOnShutdownWhileWaitingAndDoesNotSpinOnAClosedWatch) {
    asio::io_context ctx;
    auto [tx, rx] = make_bounded_queue<int>(1000);
    {
        auto [sd_tx, sd_rx] = make_watch<bool>(false);
        LoopResult out;
        auto loop = spawn(ctx.get_executor(), priority_loop(sd_rx, rx, 1h, out), "loop");
        // The first pass takes the tick that is due at once and the second parks. With the next
        // tick an hour away and the queue empty, only the signal can wake it.
        drain(ctx);
        EXPECT_FALSE(loop.finished());
        sd_tx.send(true);
        drain(ctx);
        EXPECT_TRUE(loop.finished());
        EXPECT_TRUE(out.stopped_by_signal);
    }
    {
        auto [sd_tx, sd_rx] = make_watch<bool>(false);
        LoopResult out;
        auto loop = spawn(ctx.get_executor(), priority_loop(sd_rx, rx, 1h, out), "loop");
        drain(ctx);
        { auto gone = std::move(sd_tx); }  // dropped without ever sending true
        ctx.restart();
        // The bound turns a spinning loop into a failed check instead of a test that hangs.
        for (int i = 0; i < 1000 && ctx.poll_one() > 0; ++i) {
        }
        EXPECT_FALSE(loop.finished());
        // Three passes are expected: one for the first tick, one that parks, and one after the
        // wake-up that finds the watch closed and parks without it.
        EXPECT_LT(out.iterations, 10);  // parked, not spinning
        // Shows that the loop still serves the queue after giving up on the watch.
        int item = 5;
        ASSERT_TRUE(tx.try_send(item));
        drain(ctx);
        EXPECT_EQ(out.items, std::vector<int>{5});
        { auto end = std::move(tx); }
        drain(ctx);
        EXPECT_TRUE(loop.finished());
    }
}

}  // namespace
}  // namespace tapewell::rt
