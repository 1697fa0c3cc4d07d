// Bounded queue, watch and async mutex: first on a single-threaded
// io_context, so that every interleaving is deterministic; then across the
// runtime's two threads with tasks aborted mid-stream, where nothing may be
// lost, duplicated, reordered or left locked.
#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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
using test::run_blocking;
using test::SingleThread;

// ---------------------------------------------------------------- queue

asio::awaitable<void> send_range(QueueSender<int> tx, int from, int to, int& sent) {
    // Covers from up to but not including to. `sent` moves only after a send has completed, so
    // with from = 0 it is the number of items accepted so far and leaves out one that is parked.
    for (int i = from; i < to; ++i) {
        EXPECT_TRUE(co_await tx.send(i));
        sent = i + 1;
    }
}

// Borrows the receiver, so a test can inspect it while this task waits and use it again after an
// abort. Returns at the first empty result, which means the queue has ended.
asio::awaitable<void> recv_all(QueueReceiver<int>& rx, std::vector<int>& got) {
    for (;;) {
        std::optional<int> v = co_await rx.recv();
        if (!v) co_return;
        got.push_back(*v);
    }
}

// Builds 0 to n - 1, which is what send_range() from 0 to n should deliver.
std::vector<int> iota(int n) {
    std::vector<int> v;
    for (int i = 0; i < n; ++i) v.push_back(i);
    return v;
}

// `result` stays empty until the send completes, which lets a test tell a waiting send from one
// that returned false.
asio::awaitable<void> send_one(QueueSender<int>& q, int value, std::optional<bool>& result) {
    result = co_await q.send(value);
}

asio::awaitable<void> note_receiver_gone(QueueSender<int> q, bool& seen) {
    co_await q.receiver_gone();
    seen = true;
}

using QueueTest = SingleThread;

TEST_F(QueueTest, SenderWaitsWhenFullAndNothingIsLostWhenTheConsumerResumes) {
    auto [tx, rx] = make_bounded_queue<int>(1000);
    int sent = 0;
    // The sender is moved in, so the end of this task also ends the queue and lets recv_all()
    // return.
    auto producer = go(send_range(std::move(tx), 0, 2500, sent));
    run();
    EXPECT_EQ(sent, 1000);  // the 1001st send is waiting
    EXPECT_EQ(rx.size(), 1000u);
    EXPECT_FALSE(producer.finished());

    std::vector<int> got;
    auto consumer = go(recv_all(rx, got));
    // Each item taken frees a slot, so the two tasks drive each other through the remaining 1500
    // items in this one run.
    run();
    EXPECT_TRUE(producer.finished());
    EXPECT_TRUE(consumer.finished());
    EXPECT_EQ(got, iota(2500));
}

TEST_F(QueueTest, EndsOnlyAfterEverySenderIsGoneAndQueuedItemsAreDelivered) {
    auto [tx, rx] = make_bounded_queue<std::string>(8);
    // Optionals allow each sender to be destroyed at a chosen moment with reset().
    std::optional<QueueSender<std::string>> a(std::move(tx));
    std::optional<QueueSender<std::string>> b(*a);
    std::string item = "one";
    EXPECT_TRUE(a->try_send(item));
    EXPECT_TRUE(item.empty());  // moved from on success
    item = "two";
    EXPECT_TRUE(b->try_send(item));

    a.reset();
    // The copy in b still keeps the queue open.
    EXPECT_FALSE(rx.ended());
    b.reset();
    EXPECT_FALSE(rx.ended());  // items still queued
    EXPECT_EQ(rx.try_recv(), "one");
    EXPECT_EQ(rx.try_recv(), "two");
    EXPECT_EQ(rx.try_recv(), std::nullopt);
    EXPECT_TRUE(rx.ended());
}

TEST_F(QueueTest, WaitingReceiverSeesTheEndWhenTheLastSenderGoes) {
    auto [tx, rx] = make_bounded_queue<int>(4);
    std::vector<int> got;
    auto consumer = go(recv_all(rx, got));
    run();
    EXPECT_FALSE(consumer.finished());
    EXPECT_FALSE(rx.ended());
    int item = 5;
    // The item and the loss of the last sender both happen before the parked receiver runs again.
    // It must deliver 5 first and report the end only on its next call.
    ASSERT_TRUE(tx.try_send(item));
    { auto last = std::move(tx); }
    run();
    EXPECT_TRUE(consumer.finished());
    EXPECT_EQ(got, std::vector<int>{5});
}

TEST_F(QueueTest, TrySendLeavesTheItemAloneWhenFull) {
    auto [tx, rx] = make_bounded_queue<std::string>(1);
    std::string a = "a", b = "b";
    EXPECT_TRUE(tx.try_send(a));
    // A refused item stays with the caller, who can offer it again.
    EXPECT_FALSE(tx.try_send(b));
    EXPECT_EQ(b, "b");
    EXPECT_EQ(rx.try_recv(), "a");
    EXPECT_THROW(make_bounded_queue<int>(0), std::invalid_argument);
}

TEST_F(QueueTest, ReceiverGoneFailsSendsAndWakesTheirWaiters) {
    auto [tx, rx] = make_bounded_queue<int>(1);
    int first = 1;
    // Fills the only slot, so that the send started below has to wait.
    ASSERT_TRUE(tx.try_send(first));
    std::optional<bool> send_result;
    bool gone_seen = false;
    go(send_one(tx, 2, send_result));
    go(note_receiver_gone(tx, gone_seen));
    run();
    EXPECT_FALSE(send_result.has_value());
    EXPECT_FALSE(gone_seen);
    EXPECT_FALSE(tx.closed());

    { auto dead = std::move(rx); }
    // Both waiters wake because the receiver is gone, although the slot is still occupied. The
    // send returns false; it does not throw.
    run();
    EXPECT_EQ(send_result, false);
    EXPECT_TRUE(gone_seen);
    EXPECT_TRUE(tx.closed());
    int late = 3;
    EXPECT_FALSE(tx.try_send(late));
    // Cleared so that the false left by the first send cannot pass for the answer of the second,
    // which starts when the receiver is already gone.
    send_result.reset();
    go(send_one(tx, 4, send_result));
    run();
    EXPECT_EQ(send_result, false);
}

TEST_F(QueueTest, BatchReceiveKeepsOrderAndMakesRoomForAWaitingSender) {
    auto [tx, rx] = make_bounded_queue<int>(8);
    int sent = 0;
    auto producer = go(send_range(std::move(tx), 0, 20, sent));
    run();
    EXPECT_EQ(sent, 8);

    std::vector<int> got;
    // Takes items 0 to 4, the oldest five, and leaves three in the queue.
    EXPECT_EQ(rx.try_recv_batch(got, 5), 5u);
    run();
    // The five freed slots were refilled by the waiting producer: 8 + 5 = 13.
    EXPECT_EQ(sent, 13);
    // The limit of 100 is more than the queue holds, so each call takes what is there: first 5 to
    // 12, then 13 to 19. run() is needed between calls because the producer can refill only while
    // the context runs.
    while (!rx.ended()) {
        rx.try_recv_batch(got, 100);
        run();
    }
    EXPECT_EQ(got, iota(20));
    EXPECT_EQ(rx.try_recv_batch(got, 100), 0u);
}

TEST_F(QueueTest, AbortedSendQueuesNothingAndAbortedRecvTakesNothing) {
    auto [tx, rx] = make_bounded_queue<int>(2);
    int sent = 0;
    // Passes a copy of the sender. The test keeps its own, so the queue stays open after the abort
    // and can be used again below.
    auto blocked_sender = go(send_range(tx, 0, 3, sent));
    run();
    // Items 0 and 1 filled both slots; the send of item 2 is the one that gets aborted.
    ASSERT_EQ(sent, 2);
    blocked_sender.abort();
    run();
    EXPECT_TRUE(blocked_sender.finished());
    EXPECT_EQ(rx.try_recv(), 0);
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_EQ(rx.try_recv(), std::nullopt);  // item 2 was never queued

    std::vector<int> got;
    auto blocked_receiver = go(recv_all(rx, got));
    run();
    // The receiver is parked on an empty queue. Once aborted it must no longer count as a waiter,
    // or the 7 sent below would go to it and be lost.
    blocked_receiver.abort();
    run();
    EXPECT_TRUE(blocked_receiver.finished());
    int item = 7;
    ASSERT_TRUE(tx.try_send(item));
    EXPECT_EQ(rx.try_recv(), 7);
    EXPECT_TRUE(got.empty());
}

// ---------------------------------------------------------------- watch

using WatchTest = SingleThread;

// Works on the caller's receiver, not a copy, so the test can check afterwards what was marked as
// seen.
asio::awaitable<void> wait_changed(WatchReceiver<int>& w, std::optional<bool>& result) {
    result = co_await w.changed();
}

// Records every outcome together with the value at that time, including the final false: borrow()
// still gives the last value once the sender is gone.
asio::awaitable<void> watch_until_closed(WatchReceiver<int> rx,
                                         std::vector<std::pair<bool, int>>& seen) {
    for (;;) {
        const bool changed = co_await rx.changed();
        seen.emplace_back(changed, rx.borrow());
        if (!changed) co_return;
    }
}

TEST_F(WatchTest, ChangedReportsTheLatestVersionAndEndsWhenTheSenderGoes) {
    auto [tx, rx] = make_watch<int>(0);
    // The initial value counts as seen; only a later send() is a change.
    EXPECT_FALSE(rx.has_changed());
    std::vector<std::pair<bool, int>> seen;
    auto task = go(watch_until_closed(rx, seen));
    run();
    EXPECT_TRUE(seen.empty());

    tx.send(1);
    // Lets the task report 1 before the next send; without this run it would be coalesced with the
    // values that follow.
    run();
    tx.send(2);
    tx.send(3);  // coalesced with 2: one change, the latest value
    run();
    tx.send(4);
    { auto gone = std::move(tx); }  // the last value is still reported, then the end
    run();
    using Seen = std::vector<std::pair<bool, int>>;
    EXPECT_EQ(seen, (Seen{{true, 1}, {true, 3}, {true, 4}, {false, 4}}));
    EXPECT_TRUE(task.finished());
    EXPECT_TRUE(rx.closed());
}

TEST_F(WatchTest, EachReceiverCopyTracksWhatItHasSeen) {
    auto [tx, rx] = make_watch<std::string>("a");
    tx.send("b");
    // The copy is made after the send but before rx has looked, so it starts with "b" unseen too.
    // From here on each keeps its own mark.
    WatchReceiver<std::string> copy = rx;
    EXPECT_TRUE(rx.has_changed());
    EXPECT_EQ(rx.borrow_and_update(), "b");
    EXPECT_FALSE(rx.has_changed());
    EXPECT_TRUE(copy.has_changed());
    EXPECT_EQ(copy.borrow(), "b");
    EXPECT_TRUE(copy.has_changed());  // borrow() marks nothing
    // A new subscription starts with the current value already seen, unlike a copy, which takes
    // over the mark of its original.
    EXPECT_FALSE(tx.subscribe().has_changed());
}

TEST_F(WatchTest, AbortedChangedMarksNothingSeen) {
    auto [tx, rx] = make_watch<int>(0);
    std::optional<bool> aborted_result;
    auto waiter = go(wait_changed(rx, aborted_result));
    run();
    waiter.abort();
    run();
    EXPECT_TRUE(waiter.finished());
    // Still empty because changed() ended by throwing, so the assignment in wait_changed() did not
    // happen.
    EXPECT_FALSE(aborted_result.has_value());
    tx.send(9);
    EXPECT_TRUE(rx.has_changed());
    std::optional<bool> r;
    // The 9 is still unseen, so this call reports it even though it was sent while nobody waited,
    // and then marks it as seen.
    go(wait_changed(rx, r));
    run();
    EXPECT_EQ(r, true);
    EXPECT_FALSE(rx.has_changed());
}

// ---------------------------------------------------------------- mutex

using MutexTest = SingleThread;

// Can be aborted at either co_await: while it waits it has no guard yet, and while it holds, the
// exception from forever() destroys the guard and so frees the lock.
asio::awaitable<void> lock_and_hold(AsyncLock& lock) {
    auto g = co_await lock.lock();
    co_await test::forever();  // holds the lock until aborted
}

asio::awaitable<void> read_locked(AsyncMutex<int>& mutex, std::optional<int>& seen) {
    auto g = co_await mutex.lock();
    seen = *g;
}

// Each task appends its number under the lock, so the vector records the order in which the lock
// was gained.
asio::awaitable<void> append_locked(AsyncMutex<std::vector<int>>& m, int value) {
    auto g = co_await m.lock();
    g->push_back(value);
}

TEST_F(MutexTest, WaitersAreServedInArrivalOrder) {
    AsyncMutex<std::vector<int>> m;
    // Holding the lock forces all five tasks to queue up, in the order they were started.
    auto held = m.try_lock();
    ASSERT_TRUE(held);
    for (int i = 0; i < 5; ++i) go(append_locked(m, i));
    run();
    EXPECT_TRUE((*held).empty());
    held.unlock();
    // The first waiter has not run yet, but the lock is already its own, so a newcomer cannot slip
    // in ahead of the queue.
    EXPECT_FALSE(m.try_lock());  // handed to the first waiter, not free
    run();
    auto g = m.try_lock();
    ASSERT_TRUE(g);
    EXPECT_EQ(*g, iota(5));
}

TEST_F(MutexTest, AbortedWaiterLeavesTheQueueAndTheLockIsNotLeaked) {
    AsyncMutex<std::vector<int>> m;
    auto held = m.try_lock();
    auto a = go(append_locked(m, 1));
    auto b = go(append_locked(m, 2));
    auto c = go(append_locked(m, 3));
    run();
    // The aborted waiter stands between two others, so this also shows that c is still reached
    // after the gap.
    b.abort();
    run();
    EXPECT_TRUE(b.finished());
    EXPECT_FALSE(a.finished());
    held.unlock();
    run();
    EXPECT_TRUE(a.finished());
    EXPECT_TRUE(c.finished());
    // Succeeds only if the last holder gave the lock back and no hand-over went to the aborted
    // waiter.
    auto g = m.try_lock();
    ASSERT_TRUE(g);
    EXPECT_EQ(*g, (std::vector<int>{1, 3}));
}

TEST_F(MutexTest, AbortMeetingAHandOverNeverLeaksTheLock) {
    // Either order of "lock handed over" and "waiter aborted" reaching the
    // waiter's strand ends with the lock free again.
    for (const bool abort_first : {false, true}) {
        SCOPED_TRACE(abort_first ? "abort, then hand-over" : "hand-over, then abort");
        AsyncLock m;
        auto held = m.try_lock();
        auto waiter = go(lock_and_hold(m));
        run();
        // There is no run() between the abort and the unlock, so both are pending when the waiter
        // next gets to run. With the hand-over first, the lock may already belong to a waiter that
        // is about to be cancelled and must still come free.
        if (abort_first) waiter.abort();
        held.unlock();
        if (!abort_first) waiter.abort();
        run();
        EXPECT_TRUE(waiter.finished());
        EXPECT_TRUE(m.try_lock());
    }
}

TEST_F(MutexTest, GuardsOutliveTheMutexAndWaitersAreStillServed) {
    auto m = std::make_unique<AsyncMutex<int>>(42);
    auto held = m->try_lock();
    EXPECT_EQ(*held, 42);
    std::optional<int> seen;
    go(read_locked(*m, seen));
    // Lets read_locked() call lock() and park before the mutex object is destroyed. It does not
    // use its reference to the mutex again after that call.
    run();
    m.reset();
    *held = 43;
    // The guard still reaches both value and lock, so the waiter is served and reads the 43
    // written after the mutex object was gone.
    held.unlock();
    run();
    EXPECT_EQ(seen, 43);
}

// ---------------------------------------------------------------- two threads, aborts

using Item = std::pair<int, int>;  // producer, sequence number

// An aborted send throws out of the loop before `sent` is updated, so `sent` stays equal to the
// number of items queued, provided an aborted send queues nothing.
asio::awaitable<void> numbered_producer(QueueSender<Item> tx, int producer, int items, int& sent) {
    for (int seq = 0; seq < items; ++seq) {
        const bool queued = co_await tx.send(Item{producer, seq});
        EXPECT_TRUE(queued);
        sent = seq + 1;
    }
}

// Sorts items by producer, because the order between producers is arbitrary and only the order
// within each one can be checked.
asio::awaitable<void> sorting_consumer(QueueReceiver<Item>& rx, std::vector<std::vector<int>>& got,
                                       WatchSender<int>& progress) {
    int total = 0;
    for (;;) {
        std::optional<Item> item = co_await rx.recv();
        if (!item) co_return;
        // No suspension point lies between recv() returning and this line, so an abort cannot drop
        // an item already taken.
        got[static_cast<std::size_t>(item->first)].push_back(item->second);
        progress.send(++total);
    }
}

asio::awaitable<void> wait_for_progress(WatchReceiver<int> rx, int at_least) {
    // Checks the current value first: the target may have been passed before this coroutine
    // started, and then no further change need come.
    while (rx.borrow() < at_least) {
        const bool changed = co_await rx.changed();
        if (!changed) co_return;
    }
}

TEST(TwoThreads, QueueItemsSurviveAbortedSendersAndReceivers) {
    constexpr int kProducers = 3;
    constexpr int kItems = 20000;
    Runtime rt(2);
    auto ex = rt.executor();
    // A capacity of 8 against 60000 items keeps both sides waiting often, so the aborts have a
    // good chance of meeting a parked operation.
    auto [tx, rx] = make_bounded_queue<Item>(8);
    auto [progress_tx, progress_rx] = make_watch<int>(0);
    std::vector<int> sent(kProducers, 0);
    std::vector<std::vector<int>> got(kProducers);

    std::vector<TaskHandle> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.push_back(spawn(
            ex, numbered_producer(tx, p, kItems, sent[static_cast<std::size_t>(p)]), "producer"));
    { auto drop = std::move(tx); }

    auto consumer = spawn(ex, sorting_consumer(rx, got, progress_tx), "consumer 1");
    // Waits for at least 10000 items to be received before anything is aborted.
    run_blocking(ex, wait_for_progress(progress_rx, kItems / 2));
    consumer.abort();      // mid-stream, possibly mid-recv
    producers[0].abort();  // possibly mid-send
    // Aborting only requests the end. Until the join returns, the first consumer may still touch
    // `rx` and `got`, which the second one uses without a lock.
    run_blocking(ex, consumer.join());
    run_blocking(ex, producers[0].join());

    // A second consumer takes over the same receiver.
    auto consumer2 = spawn(ex, sorting_consumer(rx, got, progress_tx), "consumer 2");
    run_blocking(ex, consumer2.join());  // ends when every producer is gone
    // The queue ends as a producer drops its sender, a moment before its task
    // is marked finished: wait for each rather than look.
    for (auto& p : producers) run_blocking(ex, p.join());

    for (int p = 0; p < kProducers; ++p) {
        SCOPED_TRACE(p);
        const auto& seqs = got[static_cast<std::size_t>(p)];
        // For the aborted producer this is the real test: its count may be anything up to 20000,
        // but exactly that many items must have arrived.
        ASSERT_EQ(seqs.size(), static_cast<std::size_t>(sent[static_cast<std::size_t>(p)]));
        for (std::size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], static_cast<int>(i));
    }
    // Producers 1 and 2 were not aborted, so they must have sent everything even though the
    // consumer changed midway.
    EXPECT_EQ(sent[1], kItems);
    EXPECT_EQ(sent[2], kItems);
}

// Every round waits until it has the lock, so a locker that is left to finish wins exactly
// `rounds` times.
asio::awaitable<void> counting_locker(AsyncMutex<long>& m, int rounds, long& wins) {
    for (int i = 0; i < rounds; ++i) {
        auto g = co_await m.lock();
        const long before = *g;
        // Rounds 0, 7, 14 and so on suspend between read and write. Others get to run while the
        // lock is held, and an abort here leaves both the value and `wins` unchanged.
        if (i % 7 == 0) co_await test::sleep_for(0us);  // hold it across a suspension
        *g = before + 1;
        ++wins;
    }
}

TEST(TwoThreads, MutexExcludesAndHandsEveryLockOnWhenHoldersAndWaitersAreAborted) {
    constexpr int kTasks = 6;
    Runtime rt(2);
    auto ex = rt.executor();
    AsyncMutex<long> m(0L);
    // A separate counter per task needs no lock; the test adds them up only after every task has
    // been joined.
    std::vector<long> wins(kTasks + 2, 0);
    std::vector<TaskHandle> tasks;
    for (int t = 0; t < kTasks; ++t)
        tasks.push_back(
            spawn(ex, counting_locker(m, 2000, wins[static_cast<std::size_t>(t)]), "locker"));
    // Two more that get aborted while they run, waiting for the lock or holding it.
    for (int t = kTasks; t < kTasks + 2; ++t)
        tasks.push_back(spawn(ex, counting_locker(m, 1000000, wins[static_cast<std::size_t>(t)]),
                              "aborted locker"));
    // These can finish only if the lock keeps being passed on, six times 2000 rounds, with the two
    // endless competitors in the same queue.
    for (int t = 0; t < kTasks; ++t) run_blocking(ex, tasks[static_cast<std::size_t>(t)].join());
    tasks[kTasks].abort();
    tasks[kTasks + 1].abort();
    run_blocking(ex, tasks[kTasks].join());
    run_blocking(ex, tasks[kTasks + 1].join());

    long total = 0;
    for (long w : wins) total += w;
    auto g = m.try_lock();
    ASSERT_TRUE(g);  // no lock leaked
    // Equality holds for any moment of abort, because the store and the count follow each other
    // with no suspension between them.
    EXPECT_EQ(*g, total);
}

// Returns only when changed() reports the end, so `last` must hold the final value by then even if
// many earlier ones were skipped.
asio::awaitable<void> watch_to_the_end(WatchReceiver<int> rx, int& last, bool& in_order) {
    for (;;) {
        const bool changed = co_await rx.changed();
        if (!changed) co_return;  // sender gone
        const int v = rx.borrow();
        // Uses "not less than" because a value sent just before borrow() is read early and then
        // reported once more.
        in_order = in_order && v >= last;
        last = v;
    }
}

TEST(TwoThreads, WatchersNeverMissTheLastValue) {
    constexpr int kValues = 3000;
    Runtime rt(2);
    auto ex = rt.executor();
    auto [tx, rx] = make_watch<int>(0);
    // Each watcher writes its own pair of variables, and the test reads them only after joining
    // it.
    int last1 = 0, last2 = 0;
    bool in_order1 = true, in_order2 = true;
    auto w1 = spawn(ex, watch_to_the_end(rx, last1, in_order1), "watcher 1");
    auto w2 = spawn(ex, watch_to_the_end(rx, last2, in_order2), "watcher 2");
    spawn_detached(
        ex,
        [](WatchSender<int> w, int n) -> asio::awaitable<void> {
            for (int v = 1; v <= n; ++v) {
                w.send(v);
                // Pauses after every third value to let the watchers in; values sent between
                // pauses may be coalesced.
                if (v % 3 == 0) co_await test::sleep_for(0us);
            }
        }(std::move(tx), kValues),
        "sender");
    // The join returns only after the sending coroutine has dropped its WatchSender, so no
    // separate wait for the sender is needed.
    run_blocking(ex, w1.join());
    run_blocking(ex, w2.join());
    EXPECT_EQ(last1, kValues);
    EXPECT_EQ(last2, kValues);
    EXPECT_TRUE(in_order1);
    EXPECT_TRUE(in_order2);
}

}  // namespace
}  // namespace tapewell::rt
