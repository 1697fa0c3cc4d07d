// When the shell sends the events it holds for the page: at once for a quiet
// stream and for anything but trades, trades alone at most one batch per spacing.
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
    pacer.held("trade-update");
    pacer.sent(kT0);
    EXPECT_EQ(due_in(pacer, kT0 + 1s), std::nullopt);
}

TEST(BatchPacer, ALoneTradeOnAQuietSymbolGoesAtOnce) {
    BatchPacer pacer;
    pacer.held("trade-update");
    EXPECT_EQ(due_in(pacer, kT0), 0);

    // Long after the last batch and the last depth-update: at once again.
    pacer.held("depth-update");
    pacer.sent(kT0);
    pacer.held("trade-update");
    EXPECT_EQ(due_in(pacer, kT0 + 2s), 0);
}

TEST(BatchPacer, EverythingButTradesGoesAtOnceAndTakesHeldTradesAlong) {
    for (const char* name :
         {"depth-update", "connection-status", "company-info", "something-new"}) {
        BatchPacer pacer;
        pacer.held("depth-update");
        pacer.sent(kT0);
        pacer.held("trade-update");
        ASSERT_GT(due_in(pacer, kT0 + 5ms), 0) << name;  // the trade alone waits
        pacer.held(name);
        EXPECT_EQ(due_in(pacer, kT0 + 6ms), 0) << name;
    }
}

TEST(BatchPacer, TradesAloneArePacedWhateverTheDepthTicks) {
    // A depth tick does not hold trades back: they wait only for the
    // spacing after the last batch, depth-update batches included.
    BatchPacer pacer;
    pacer.held("depth-update");
    pacer.sent(kT0);
    const struct {
        std::chrono::milliseconds at;
        long due_in_ms;
    } cases[] = {{1ms, 24}, {8ms, 17}, {24ms, 1}, {25ms, 0}, {99ms, 0}, {500ms, 0}};
    for (const auto& c : cases) {
        pacer.held("trade-update");
        EXPECT_EQ(due_in(pacer, kT0 + c.at), c.due_in_ms) << c.at.count();
    }

    // A burst: one batch per spacing, each holding what came since the last.
    TimePoint at = kT0 + 1s;
    pacer.sent(at);
    for (int i = 1; i <= 5; ++i) {
        pacer.held("trade-update");
        pacer.held("trade-update");
        EXPECT_EQ(due_in(pacer, at + 9ms), 16) << i;
        at += BatchPacer::kTradeSpacing;
        EXPECT_EQ(due_in(pacer, at), 0) << i;
        pacer.sent(at);
    }
}

}  // namespace
}  // namespace tapewell::gui::shell
