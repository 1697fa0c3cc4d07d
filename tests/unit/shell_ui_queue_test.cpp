// The shell's queue to the main thread and the Frontend built on it: order
// of events and tasks, wake-ups, the bound on events, and window operations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/log.hpp"
#include "shell/page_backlog.hpp"
#include "shell/queued_frontend.hpp"
#include "shell/ui_queue.hpp"

namespace tapewell::gui::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs the taken items the way the main thread does, recording what the page
// and the window would see: "event-name payload" for events, the task's own
// record for tasks.
struct Consumer {
    // Events, tasks and, in the AppHandle tests, window operations all write here, so one list
    // shows their relative order.
    std::vector<std::string> seen;

    // Returns the number of events without the tasks, which is the count release_events() expects.
    // It does not release them itself, so the tests can look at the state between taking and
    // releasing.
    std::size_t run(std::vector<UiQueue::Item> items) {
        std::size_t events = 0;
        for (UiQueue::Item& item : items) {
            if (auto* event = std::get_if<PageEvent>(&item)) {
                seen.push_back(event->name + " " + event->payload_json);
                ++events;
            } else {
                // Runs the task in its place in the batch, so whatever it records lands between
                // the neighbouring events.
                std::get<UiQueue::Task>(item)();
            }
        }
        return events;
    }
};

// Uses a limit of 4 so that a few pushes reach the bound. These tests push and take on one thread,
// which is why a plain int can count the wake-ups.
struct Fixture : ::testing::Test {
    int wakes = 0;
    std::shared_ptr<UiQueue> queue = std::make_shared<UiQueue>(4, [this] { ++wakes; });
    Consumer consumer;

    void task(const std::string& name) {
        // The name is captured by value because the task runs later, inside Consumer::run().
        queue->push_task([this, name] { consumer.seen.push_back(name); });
    }
};

using UiQueueTest = Fixture;

// take(true) hands over everything and leaves the queue empty.
TEST_F(UiQueueTest, KeepsEventsAndTasksInPushOrder) {
    ASSERT_TRUE(queue->push_event("a", "1").ok());
    task("T1");
    ASSERT_TRUE(queue->push_event("b", "2").ok());
    ASSERT_TRUE(queue->push_event("c", "3").ok());
    task("T2");
    EXPECT_EQ(consumer.run(queue->take(true)), 3U);
    EXPECT_THAT(consumer.seen, ElementsAre("a 1", "T1", "b 2", "c 3", "T2"));
    EXPECT_TRUE(queue->take(true).empty());
}

TEST_F(UiQueueTest, HeldEventsWaitWhileTasksBeforeAndAfterThemGo) {
    // An evaluation is in flight: the consumer takes only up to the last task.
    ASSERT_TRUE(queue->push_event("a", "1").ok());
    task("T1");
    ASSERT_TRUE(queue->push_event("b", "2").ok());
    // The queue holds a, T1, b. take(false) stops after the last task, so a goes along with T1 and
    // b stays behind.
    EXPECT_EQ(consumer.run(queue->take(false)), 1U);
    EXPECT_THAT(consumer.seen, ElementsAre("a 1", "T1"));

    // Held events do not wake the consumer; a task does, and takes the
    // events queued before it along.
    const int wakes_before = wakes;
    ASSERT_TRUE(queue->push_event("c", "3").ok());
    EXPECT_EQ(wakes, wakes_before);
    // The queue is now b, c, T2. The task must not overtake the events ahead of it, so the next
    // take(false) returns all three and leaves only d, which is pushed after it.
    task("T2");
    EXPECT_EQ(wakes, wakes_before + 1);
    ASSERT_TRUE(queue->push_event("d", "4").ok());
    EXPECT_EQ(consumer.run(queue->take(false)), 2U);
    EXPECT_THAT(consumer.seen, ElementsAre("a 1", "T1", "b 2", "c 3", "T2"));

    // The evaluation finished: everything left goes, and events wake again.
    EXPECT_EQ(consumer.run(queue->take(true)), 1U);
    EXPECT_THAT(consumer.seen.back(), "d 4");
    // a, b, c and d still count against the limit of 4 although they were taken; without this
    // release the push of e would be refused.
    queue->release_events(4);
    ASSERT_TRUE(queue->push_event("e", "5").ok());
    // The two wake-ups are those for T2 and e. The push of d added none.
    EXPECT_EQ(wakes, wakes_before + 2);
}

// The first push after a take wakes the consumer, and later ones stay silent because it is already
// due to come. Three pushes give one wake-up, and after the take two more give the second.
TEST_F(UiQueueTest, WakesOncePerTake) {
    EXPECT_EQ(wakes, 0);
    ASSERT_TRUE(queue->push_event("a", "1").ok());
    task("T");
    ASSERT_TRUE(queue->push_event("b", "2").ok());
    EXPECT_EQ(wakes, 1);
    consumer.run(queue->take(true));
    queue->release_events(2);
    task("U");
    ASSERT_TRUE(queue->push_event("c", "3").ok());
    EXPECT_EQ(wakes, 2);
}

// A refused payload must leave no trace in the queue: no wake-up, no place used up under the bound
// and nothing to take. The caller gets the error and the log gets a warning.
TEST_F(UiQueueTest, RefusesPayloadsThatAreNotJson) {
    log::Capture capture(false);
    const Status refused = queue->push_event("trade-update", "{\"price\":25");
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error().text, HasSubstr("not valid JSON"));
    EXPECT_EQ(wakes, 0);
    EXPECT_EQ(queue->pending_events(), 0U);
    EXPECT_TRUE(queue->take(true).empty());
    EXPECT_THAT(capture.text(), HasSubstr("WARN"));
}

// Four events fill the bound and keep it full after being taken, so the next three are dropped as
// one burst. Releasing one lets "4" in, which ends the burst, and the following drop starts
// another: four dropped events, two warnings.
TEST_F(UiQueueTest, DropsEventsBeyondTheBoundWithOneWarningPerBurst) {
    log::Capture capture(false);
    // Limit 4: events count until released, taken or not.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(queue->push_event("e", std::to_string(i)).ok());
    }
    EXPECT_EQ(consumer.run(queue->take(true)), 4U);
    EXPECT_EQ(queue->pending_events(), 4U);
    for (int i = 0; i < 3; ++i) {
        const Status dropped = queue->push_event("e", "99");
        ASSERT_FALSE(dropped.ok());
        EXPECT_THAT(dropped.error().text, HasSubstr("not keeping up"));
    }
    // Tasks (replies, window operations) are never dropped.
    task("T");
    // Zero events shows that none of the refused ones slipped in, while the task got through a
    // full queue.
    EXPECT_EQ(consumer.run(queue->take(true)), 0U);
    EXPECT_EQ(consumer.seen.back(), "T");

    queue->release_events(1);
    ASSERT_TRUE(queue->push_event("e", "4").ok());
    ASSERT_FALSE(queue->push_event("e", "99").ok());  // a second burst

    const std::string text = capture.text();
    std::size_t warnings = 0;
    // The spaces around WARN match the level column instead of the word inside a message.
    for (std::size_t at = text.find(" WARN "); at != std::string::npos;
         at = text.find(" WARN ", at + 1)) {
        ++warnings;
    }
    EXPECT_EQ(warnings, 2U) << text;
    EXPECT_THAT(text, HasSubstr("3 events were dropped"));
    consumer.run(queue->take(true));
    EXPECT_EQ(consumer.seen.back(), "e 4");
}

// When the bound is reached, trades are refused, but an event that describes the current state
// replaces the queued one of the same name. The replacement goes to the end instead of the old
// position: depth-update is pushed first, yet "3" comes out last.
TEST_F(UiQueueTest, UnderOverloadKeepsTheNewestLadderStateAndCompanyAndDropsTrades) {
    log::Capture capture(false);
    // Limit 4: a ladder and a status queued, then two trades fill the bound.
    ASSERT_TRUE(queue->push_event("depth-update", "1").ok());
    ASSERT_TRUE(queue->push_event("connection-status", "\"s1\"").ok());
    ASSERT_TRUE(queue->push_event("trade-update", "10").ok());
    ASSERT_TRUE(queue->push_event("trade-update", "11").ok());

    EXPECT_FALSE(queue->push_event("trade-update", "12").ok());  // the tape cannot show it anyway
    EXPECT_TRUE(queue->push_event("depth-update", "2").ok());    // replaces "1"
    EXPECT_TRUE(queue->push_event("connection-status", "\"s2\"").ok());  // replaces "s1"
    EXPECT_TRUE(queue->push_event("company-info", "\"c\"").ok());        // none queued: added
    EXPECT_TRUE(queue->push_event("depth-update", "3").ok());            // replaces "2"

    consumer.run(queue->take(true));
    EXPECT_THAT(consumer.seen,
                ElementsAre("trade-update 10", "trade-update 11", "connection-status \"s2\"",
                            "company-info \"c\"", "depth-update 3"));
    // One more than the limit: company-info had nothing to replace and was added anyway. The count
    // stays at 5 after the take because nothing was released.
    EXPECT_EQ(queue->pending_events(), 5U);
}

// Replacing works as in the queue: the new event goes to the back, so company-info, which is never
// replaced, comes out ahead of the later depth-update and connection-status. Trades are kept up to
// a maximum, and the oldest leave first.
TEST(PageBacklogTest, KeepsTheNewestOfEachEventAndTheNewestTradesInOrder) {
    PageBacklog backlog;
    backlog.add({"connection-status", "1"});
    backlog.add({"company-info", "1"});
    for (int i = 0; i < 250; ++i) {
        backlog.add({"trade-update", std::to_string(i)});
        if (i == 100) backlog.add({"depth-update", "1"});
    }
    backlog.add({"depth-update", "2"});
    backlog.add({"connection-status", "2"});
    // The 3 stands for one depth-update, one connection-status and one company-info.
    EXPECT_EQ(backlog.size(), PageBacklog::kMaxTrades + 3);

    const std::vector<PageEvent> held = backlog.take();
    EXPECT_EQ(backlog.size(), 0U);
    std::vector<std::string> others;
    int next_trade = 50;  // the oldest 50 of 250 made way
    for (const PageEvent& e : held) {
        if (e.name == "trade-update") {
            EXPECT_EQ(e.payload_json, std::to_string(next_trade++));
        } else {
            others.push_back(e.name + " " + e.payload_json);
        }
    }
    // Counting from 50 to 250 shows that 200 trades came out without a gap. Both numbers are tied
    // to kMaxTrades and must change with it.
    EXPECT_EQ(next_trade, 250);
    EXPECT_THAT(others, ElementsAre("company-info 1", "depth-update 2", "connection-status 2"));
}

// Each producer uses its number as the event name and a rising counter as the payload, so the
// consumer can check the order for each producer. Nothing is expected about the order between
// producers.
TEST(UiQueueThreads, KeepsEachProducersOrderUnderContention) {
    constexpr int kProducers = 4;
    constexpr int kEach = 5'000;
    std::mutex mutex;
    std::condition_variable woken;
    bool wake = false;
    UiQueue queue(UiQueue::kDefaultMaxPendingEvents, [&] {
        // The callback runs on the pushing threads, so the flag needs the mutex. The flag also
        // keeps a wake-up that comes while the consumer is not waiting, which the condition
        // variable alone would lose.
        std::lock_guard lock(mutex);
        wake = true;
        woken.notify_one();
    });

    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&queue, p] {
            for (int i = 0; i < kEach; ++i) {
                if (i % 1000 == 999) {
                    queue.push_task([] {});
                }
                // Retries the same number until it is accepted, so a full queue delays a producer
                // without leaving a gap in its sequence.
                while (!queue.push_event(std::to_string(p), std::to_string(i)).ok()) {
                    std::this_thread::yield();  // bound reached: the consumer frees room
                }
            }
        });
    }

    std::vector<int> next(kProducers, 0);
    int received = 0;
    bool in_order = true;
    while (received < kProducers * kEach) {
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(woken.wait_for(lock, std::chrono::seconds(10), [&] { return wake; }))
                << "no wake-up with " << received << " events received";
            // Cleared before take(), not after: a push that arrives during the take sets it again
            // and the next wait returns at once. Clearing it afterwards could erase that wake-up
            // and leave the loop waiting.
            wake = false;
        }
        std::size_t events = 0;
        for (UiQueue::Item& item : queue.take(true)) {
            if (auto* event = std::get_if<PageEvent>(&item)) {
                const int producer = std::stoi(event->name);
                // Collected in a flag and checked after the join, so a wrong order does not leave
                // the loop while producers are still running.
                in_order = in_order && std::stoi(event->payload_json) ==
                                           next[static_cast<std::size_t>(producer)];
                ++next[static_cast<std::size_t>(producer)];
                ++events;
            } else {
                std::get<UiQueue::Task>(item)();
            }
        }
        received += static_cast<int>(events);
        // Makes room for producers that are spinning on the bound. Releasing exactly what was
        // counted is what brings pending_events() to 0 at the end.
        queue.release_events(events);
    }
    for (std::thread& t : producers) {
        t.join();
    }
    EXPECT_TRUE(in_order);
    EXPECT_EQ(queue.pending_events(), 0U);
}

// --- the Frontend over the queue ---------------------------------------------

struct FakeWindow final : MainWindowOps {
    // Refers to the consumer's own list, so window calls appear among the events.
    std::vector<std::string>& log;
    bool open = true;
    explicit FakeWindow(std::vector<std::string>& record) : log(record) {}

    // Records the call even when the window is closed, and only then decides the result, so a test
    // can see that the operation was tried.
    Status outcome(const std::string& what) {
        log.push_back(what);
        return open ? ok_status() : Status{Error{"the main window is closed"}};
    }
    Status set_title(const std::string& title) override { return outcome("title " + title); }
    Status set_keep_above(bool enabled) override {
        return outcome(enabled ? "above on" : "above off");
    }
    Status close() override { return outcome("close"); }
};

using QueuedFrontendTest = Fixture;

TEST_F(QueuedFrontendTest, WindowOperationsKeepTheirPlaceAmongEvents) {
    FakeWindow window(consumer.seen);
    QueuedFrontend handle(queue, window);
    std::vector<std::string> outcomes;
    auto record = [&outcomes](Status status) {
        outcomes.push_back(status.ok() ? "ok" : status.error().text);
    };

    ASSERT_TRUE(handle.emit("connection-status", R"({"connected":true})").ok());
    handle.set_main_window_title("MSFT Depthglass");
    handle.set_always_on_top(true, record);
    ASSERT_TRUE(handle.emit("trade-update", "{}").ok());
    handle.close_window(record);
    EXPECT_TRUE(outcomes.empty());  // nothing happens off the main thread

    consumer.run(queue->take(true));
    EXPECT_THAT(consumer.seen,
                ElementsAre(R"(connection-status {"connected":true})", "title MSFT Depthglass",
                            "above on", "trade-update {}", "close"));
    EXPECT_THAT(outcomes, ElementsAre("ok", "ok"));
}

TEST_F(QueuedFrontendTest, ReportsOperationsOnAClosedWindow) {
    FakeWindow window(consumer.seen);
    QueuedFrontend handle(queue, window);
    EXPECT_TRUE(handle.has_main_window());
    handle.main_window_closed();
    window.open = false;
    EXPECT_FALSE(handle.has_main_window());

    std::vector<std::string> outcomes;
    handle.set_always_on_top(false,
                             [&](Status s) { outcomes.push_back(s.ok() ? "ok" : s.error().text); });
    handle.close_window([&](Status s) { outcomes.push_back(s.ok() ? "ok" : s.error().text); });
    handle.set_main_window_title("Depthglass");  // fire and forget: no outcome, no throw
    consumer.run(queue->take(true));
    EXPECT_THAT(outcomes, ElementsAre("the main window is closed", "the main window is closed"));
}

}  // namespace
}  // namespace tapewell::gui::shell
