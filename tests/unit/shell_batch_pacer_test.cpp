// When the shell sends the events it holds for the page: at once for a quiet
// stream and for anything but trades, once per depth tick for a busy one.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "shell/batch_pacer.hpp"

namespace tapewell::gui::shell {
namespace {

using namespace std::chrono_literals;
using TimePoint = BatchPacer::TimePoint;

const TimePoint kT0 = TimePoint{} + 1h;

// Milliseconds from now until the held events are due: 0 at once, nullopt
// when nothing is held.
std::optional<long> due_in(const BatchPacer& pacer, TimePoint now) {
    const auto due = pacer.due(now);
    if (!due) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(*due <= now ? 0ms : *due - now)
        .count();
}

TEST(BatchPacer, NothingHeldIsNeverDue) {
    BatchPacer pacer;
    EXPECT_EQ(due_in(pacer, kT0), std::nullopt);
    pacer.held("trade-update", kT0);
    pacer.sent(kT0);
    EXPECT_EQ(due_in(pacer, kT0 + 1s), std::nullopt);
}

TEST(BatchPacer, ALoneTradeOnAQuietSymbolGoesAtOnce) {
    BatchPacer pacer;
    pacer.held("trade-update", kT0);
    EXPECT_EQ(due_in(pacer, kT0), 0);

    // Long after the last batch and the last depth-update: at once again.
    pacer.held("depth-update", kT0);
    pacer.sent(kT0);
    pacer.held("trade-update", kT0 + 2s);
    EXPECT_EQ(due_in(pacer, kT0 + 2s), 0);
}

TEST(BatchPacer, EverythingButTradesGoesAtOnceAndTakesHeldTradesAlong) {
    for (const char* name :
         {"depth-update", "connection-status", "company-info", "something-new"}) {
        BatchPacer pacer;
        pacer.held("depth-update", kT0);
        pacer.sent(kT0);
        pacer.held("trade-update", kT0 + 10ms);
        ASSERT_GT(due_in(pacer, kT0 + 10ms), 0) << name;  // the trade alone waits
        pacer.held(name, kT0 + 20ms);
        EXPECT_EQ(due_in(pacer, kT0 + 20ms), 0) << name;
    }
}

TEST(BatchPacer, WhileDepthTicksTradesWaitForTheNextDepthUpdate) {
    BatchPacer pacer;
    // A busy stream: a depth-update every 100 ms, trades in between.
    TimePoint tick = kT0;
    for (int i = 0; i < 5; ++i, tick += 100ms) {
        pacer.held("depth-update", tick);
        pacer.sent(tick);
        pacer.held("trade-update", tick + 1ms);
        // Held until the next tick would be late: 100 ms + the slack after
        // this depth-update, never sent alone before that.
        EXPECT_EQ(due_in(pacer, tick + 1ms), 124) << i;
        EXPECT_EQ(due_in(pacer, tick + 99ms), 26) << i;
        EXPECT_EQ(due_in(pacer, tick + 101ms), 24) << i;  // the depth-update is a little late
    }
    // The book stopped changing: no depth-update comes, the trades go at the
    // deadline, and from then on trades alone are paced one batch per tick.
    const TimePoint last_depth = tick - 100ms;
    EXPECT_EQ(due_in(pacer, last_depth + 125ms), 0);
    pacer.sent(last_depth + 125ms);
    pacer.held("trade-update", last_depth + 140ms);
    EXPECT_EQ(due_in(pacer, last_depth + 140ms), 85);
    EXPECT_EQ(due_in(pacer, last_depth + 225ms), 0);
}

TEST(BatchPacer, TradesAloneArePacedOneBatchPerTick) {
    BatchPacer pacer;
    pacer.held("trade-update", kT0);
    pacer.sent(kT0);
    const struct {
        std::chrono::milliseconds at;
        long due_in_ms;
    } cases[] = {{1ms, 99}, {50ms, 50}, {99ms, 1}, {100ms, 0}, {500ms, 0}};
    for (const auto& c : cases) {
        pacer.held("trade-update", kT0 + c.at);
        EXPECT_EQ(due_in(pacer, kT0 + c.at), c.due_in_ms) << c.at.count();
    }
}

}  // namespace
}  // namespace tapewell::gui::shell
