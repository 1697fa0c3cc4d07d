// When the shell sends the events it holds for the page: at most one batch
// per display frame; at once for a quiet stream and for anything but trades;
// trades alone on a busy stream when the oldest has waited kTradeWait.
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
    // As soon as kTradeWait after the last batch.
    pacer.sent(kT0 + 2s);
    pacer.held("trade-update", kT0 + 2s + BatchPacer::kTradeWait);
    EXPECT_EQ(due_in(pacer, kT0 + 2s + BatchPacer::kTradeWait), 0);
}

TEST(BatchPacer, EverythingButTradesGoesAtOnceAndTakesHeldTradesAlong) {
    for (const char* name :
         {"depth-update", "connection-status", "company-info", "something-new"}) {
        BatchPacer pacer;
        pacer.held("depth-update", kT0);
        pacer.sent(kT0);
        pacer.held("trade-update", kT0 + 20ms);
        ASSERT_GT(due_in(pacer, kT0 + 21ms), 0) << name;  // the trade alone waits
        pacer.held(name, kT0 + 22ms);
        EXPECT_EQ(due_in(pacer, kT0 + 22ms), 0) << name;
    }
}

TEST(BatchPacer, NoTwoBatchesWithinOneFrame) {
    for (const char* name : {"depth-update", "connection-status", "trade-update"}) {
        BatchPacer pacer;
        pacer.held("trade-update", kT0);
        pacer.sent(kT0);
        pacer.held(name, kT0 + 4ms);
        EXPECT_GE(due_in(pacer, kT0 + 4ms).value(), 12) << name;
        if (std::string(name) != "trade-update") {
            EXPECT_EQ(due_in(pacer, kT0 + 4ms), 12) << name;
            EXPECT_EQ(due_in(pacer, kT0 + BatchPacer::kFrame), 0) << name;
        }
    }
}

TEST(BatchPacer, TradesOnABusyStreamWaitForTheOldestToHaveWaited) {
    // A batch went out 10 ms ago: the stream is busy, so the trade that
    // arrives now waits kTradeWait for others (or a depth tick), and the
    // ones after it do not move its time.
    BatchPacer pacer;
    pacer.held("depth-update", kT0);
    pacer.sent(kT0);
    const TimePoint first = kT0 + 10ms;
    pacer.held("trade-update", first);
    EXPECT_EQ(due_in(pacer, first), 30);
    pacer.held("trade-update", first + 12ms);
    EXPECT_EQ(due_in(pacer, first + 12ms), 18);
    pacer.held("trade-update", first + 29ms);
    EXPECT_EQ(due_in(pacer, first + 29ms), 1);
    EXPECT_EQ(due_in(pacer, first + 30ms), 0);

    // A depth tick before then takes them along at once.
    pacer.held("depth-update", first + 20ms);
    EXPECT_EQ(due_in(pacer, first + 20ms), 0);

    // A burst: one batch per kTradeWait, each holding what came since the last.
    TimePoint at = kT0 + 1s;
    pacer.sent(at);
    for (int i = 1; i <= 5; ++i) {
        pacer.held("trade-update", at + 1ms);
        pacer.held("trade-update", at + 9ms);
        EXPECT_EQ(due_in(pacer, at + 9ms), 22) << i;
        at += 1ms + BatchPacer::kTradeWait;
        EXPECT_EQ(due_in(pacer, at), 0) << i;
        pacer.sent(at);
    }
}

}  // namespace
}  // namespace tapewell::gui::shell
