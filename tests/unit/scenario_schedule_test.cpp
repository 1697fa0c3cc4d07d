// The scenario schedule: the paced stream asks after every record, the
// firehose sends records_before_due() at once and asks after the batch;
// both must see every event after the same record.
#include "tws-sim/scenario_schedule.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tws-sim/sim_options.hpp"

namespace {

using tapewell::sim::ConnectionCount;
using tapewell::sim::DueEvents;
using tapewell::sim::RecordKind;
using tapewell::sim::ScenarioEvent;
using tapewell::sim::ScenarioSchedule;
using tapewell::sim::SimOptions;
using tapewell::sim::SubscriptionCount;

constexpr ScenarioEvent kAll[] = {
    ScenarioEvent::CountReached, ScenarioEvent::DepthEnd,   ScenarioEvent::Malformed,
    ScenarioEvent::Notice,       ScenarioEvent::Reset,      ScenarioEvent::Oversize,
    ScenarioEvent::DropMidFrame, ScenarioEvent::StreamEnd,  ScenarioEvent::Silent,
    ScenarioEvent::IbLost,       ScenarioEvent::FarmBroken, ScenarioEvent::PortReset,
    ScenarioEvent::Restart,
};

// (streamed record after which it happened, event)
using Log = std::vector<std::pair<std::uint64_t, ScenarioEvent>>;

// One subscription streaming on one connection after a book of `book`
// inserts, until an event ends its records or `limit` records went out.
// Acts as the simulator does: marks what fires once, restarts the reset
// count, stops at an event that ends the stream. `batch` sends as many
// records at once as the schedule allows (the firehose); else one by one.
Log stream(const SimOptions& o, std::uint64_t book, bool batch, std::uint64_t limit = 1000) {
    ScenarioSchedule schedule(o);
    SubscriptionCount sub;
    ConnectionCount conn;
    schedule.count(sub, conn, book, RecordKind::BookInsert);
    Log log;
    while (sub.streamed < limit) {
        const std::uint64_t n = batch ? schedule.records_before_due(sub, conn) : 1;
        EXPECT_GE(n, 1u);
        schedule.count(sub, conn, std::min(n, limit - sub.streamed), RecordKind::Streamed);
        const DueEvents due = schedule.after_record(sub, conn, RecordKind::Streamed);
        bool ended = false;
        for (const auto e : kAll) {
            if (!due.has(e)) continue;
            log.emplace_back(sub.streamed, e);
            switch (e) {
                case ScenarioEvent::DepthEnd:
                    sub.depth_ended = true;
                    ended = true;
                    break;
                case ScenarioEvent::Reset:
                    sub.since_reset = 0;
                    break;
                case ScenarioEvent::Oversize:
                    conn.oversized = true;
                    ended = true;
                    break;
                case ScenarioEvent::DropMidFrame:
                    conn.dropped = true;
                    ended = true;
                    break;
                case ScenarioEvent::CountReached:
                case ScenarioEvent::StreamEnd:
                    ended = true;
                    break;
                case ScenarioEvent::Malformed:
                case ScenarioEvent::Notice:
                    break;
                default:  // once per run
                    schedule.fired(e);
                    if (e == ScenarioEvent::Silent) ended = true;
                    break;
            }
        }
        if (ended) break;
    }
    return log;
}

SimOptions with(void (*set)(SimOptions&)) {
    SimOptions o;
    set(o);
    return o;
}

TEST(ScenarioSchedule, PacedStreamAndFirehoseActAfterTheSameRecords) {
    using E = ScenarioEvent;
    struct Case {
        const char* name;
        SimOptions options;
        Log expected;  // counted over streamed records, after a book of 20 inserts
    };
    const Case cases[] = {
        {"count", with([](SimOptions& o) { o.firehose_count = 120; }), {{100, E::CountReached}}},
        {"depth-end",
         with([](SimOptions& o) { o.scenarios.depth_end_after = 50; }),
         {{30, E::DepthEnd}}},
        {"malformed and notices",
         with([](SimOptions& o) {
             o.scenarios.malformed_every = 7;
             o.scenarios.notices_every = 10;
             o.scenarios.stream_end_after = 55;
         }),
         {{7, E::Malformed},
          {10, E::Notice},
          {14, E::Malformed},
          {20, E::Notice},
          {21, E::Malformed},
          {28, E::Malformed},
          {30, E::Notice},
          {35, E::Malformed},
          {35, E::StreamEnd}}},
        {"resets",
         with([](SimOptions& o) {
             o.scenarios.reset_317_every = 40;
             o.firehose_count = 120;
         }),
         {{40, E::Reset}, {80, E::Reset}, {100, E::CountReached}}},
        {"oversize after the book",
         with([](SimOptions& o) { o.scenarios.oversize_after = 25; }),
         {{5, E::Oversize}}},
        {"drop before stream end",
         with([](SimOptions& o) {
             o.scenarios.drop_mid_frame_after = 60;
             o.scenarios.stream_end_after = 70;
         }),
         {{40, E::DropMidFrame}}},
        {"run-wide once each",
         with([](SimOptions& o) {
             o.scenarios.ib_lost = tapewell::sim::IbLostScenario{30, {}, 1102};
             o.scenarios.farm_broken = tapewell::sim::FarmBrokenScenario{30, {}};
             o.scenarios.port_reset = tapewell::sim::PortResetScenario{45, 4002};
             o.scenarios.restart = tapewell::sim::RestartScenario{90, {}};
             o.scenarios.silent_after = 120;
         }),
         {{10, E::IbLost},
          {10, E::FarmBroken},
          {25, E::PortReset},
          {70, E::Restart},
          {100, E::Silent}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stream(c.options, 20, false), c.expected);
        EXPECT_EQ(stream(c.options, 20, true), c.expected);
    }
}

TEST(ScenarioSchedule, BookInsertsSessionStartAndTrades) {
    SimOptions o;
    o.scenarios.malformed_every = 1;
    o.scenarios.reset_317_every = 1;
    o.scenarios.oversize_after = 0;
    o.scenarios.drop_mid_frame_after = 0;
    o.scenarios.ib_lost = tapewell::sim::IbLostScenario{1, {}, 1102};
    o.scenarios.trades_end_after = 3;
    ScenarioSchedule schedule(o);
    SubscriptionCount sub;
    ConnectionCount conn;

    // Right after the session start: the connection's events at zero records.
    DueEvents start = schedule.at_session_start(conn);
    EXPECT_TRUE(start.has(ScenarioEvent::Oversize));
    EXPECT_TRUE(start.has(ScenarioEvent::DropMidFrame));
    EXPECT_FALSE(start.has(ScenarioEvent::IbLost));
    conn.oversized = conn.dropped = true;

    // A book insert: nothing that counts streamed records, nothing run-wide
    // before the whole book is out.
    schedule.count(sub, conn, 1, RecordKind::BookInsert);
    const DueEvents insert = schedule.after_record(sub, conn, RecordKind::BookInsert);
    EXPECT_FALSE(insert.has(ScenarioEvent::Malformed));
    EXPECT_FALSE(insert.has(ScenarioEvent::Reset));
    EXPECT_FALSE(insert.has(ScenarioEvent::IbLost));
    EXPECT_TRUE(schedule.after_book(conn).has(ScenarioEvent::IbLost));
    schedule.fired(ScenarioEvent::IbLost);
    EXPECT_FALSE(schedule.after_book(conn).has(ScenarioEvent::IbLost));
    EXPECT_EQ(schedule.run_sent(), 1u);

    EXPECT_FALSE(schedule.trades_ended(2));
    EXPECT_TRUE(schedule.trades_ended(3));
    EXPECT_FALSE(ScenarioSchedule(SimOptions{}).trades_ended(1'000'000));
}

}  // namespace
