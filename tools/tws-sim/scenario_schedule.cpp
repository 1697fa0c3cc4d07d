#include "tws-sim/scenario_schedule.hpp"

#include <algorithm>
#include <limits>

namespace tapewell::sim {

namespace {

constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

// One rule at the current counts: due now, and how many more records until
// it is due (again).
struct Rule {
    bool due;
    std::uint64_t ahead;
};

// Due from the record that brings `count` to `at` on, until `done`. A rule
// whose count has passed is not waited for again: what it does ends the
// stream it counts (or it is retried on the next record, as a 317 held
// back while data is stopped).
Rule reach(std::uint64_t count, std::uint64_t at, bool done = false) {
    if (done) return {false, kNever};
    if (count >= at) return {true, kNever};
    return {false, at - count};
}

// Due on every `n`th record.
Rule every(std::uint64_t count, std::uint64_t n) {
    return {count % n == 0, n - count % n};
}

}  // namespace

void ScenarioSchedule::count(SubscriptionCount& sub, ConnectionCount& conn, std::uint64_t n,
                             RecordKind kind) {
    sub.sent += n;
    conn.sent += n;
    run_sent_ += n;
    if (kind == RecordKind::Streamed) {
        sub.streamed += n;
        sub.since_reset += n;
    }
}

ScenarioSchedule::Scan ScenarioSchedule::scan(const SubscriptionCount* sub,
                                              const ConnectionCount& conn, unsigned scope) const {
    using enum ScenarioEvent;
    Scan out{{}, kNever};
    const auto rule = [&](ScenarioEvent e, Rule r) {
        if (r.due) out.due.add(e);
        out.ahead = std::min(out.ahead, r.ahead);
    };
    const auto& sc = opt_.scenarios;
    if (sub && (scope & kSubscription)) {
        if (opt_.firehose_count) rule(CountReached, reach(sub->sent, opt_.firehose_count));
        if (sc.depth_end_after) {
            rule(DepthEnd, reach(sub->sent, sc.depth_end_after, sub->depth_ended));
        }
    }
    if (sub && (scope & kStream)) {
        if (sc.malformed_every) rule(Malformed, every(sub->streamed, sc.malformed_every));
        if (sc.notices_every) rule(Notice, every(sub->streamed, sc.notices_every));
        if (sc.reset_317_every) rule(Reset, reach(sub->since_reset, sc.reset_317_every));
    }
    if (scope & kConnection) {
        if (sc.oversize_after) rule(Oversize, reach(conn.sent, *sc.oversize_after, conn.oversized));
        if (sc.drop_mid_frame_after) {
            rule(DropMidFrame, reach(conn.sent, *sc.drop_mid_frame_after, conn.dropped));
        }
        if (sc.stream_end_after) rule(StreamEnd, reach(conn.sent, sc.stream_end_after));
    }
    if (scope & kRun) {
        if (sc.silent_after) rule(Silent, reach(conn.sent, sc.silent_after, fired_.has(Silent)));
        if (sc.ib_lost) rule(IbLost, reach(run_sent_, sc.ib_lost->after, fired_.has(IbLost)));
        if (sc.farm_broken) {
            rule(FarmBroken, reach(run_sent_, sc.farm_broken->after, fired_.has(FarmBroken)));
        }
        if (sc.port_reset) {
            rule(PortReset, reach(run_sent_, sc.port_reset->after, fired_.has(PortReset)));
        }
        if (sc.restart) rule(Restart, reach(run_sent_, sc.restart->after, fired_.has(Restart)));
    }
    return out;
}

DueEvents ScenarioSchedule::after_record(const SubscriptionCount& sub, const ConnectionCount& conn,
                                         RecordKind kind) const {
    const unsigned scope = kind == RecordKind::Streamed
                               ? kSubscription | kStream | kConnection | kRun
                               : kSubscription | kConnection;
    return scan(&sub, conn, scope).due;
}

DueEvents ScenarioSchedule::after_book(const ConnectionCount& conn) const {
    return scan(nullptr, conn, kRun).due;
}

DueEvents ScenarioSchedule::at_session_start(const ConnectionCount& conn) const {
    return scan(nullptr, conn, kConnection).due;
}

std::uint64_t ScenarioSchedule::records_before_due(const SubscriptionCount& sub,
                                                   const ConnectionCount& conn) const {
    return scan(&sub, conn, kSubscription | kStream | kConnection | kRun).ahead;
}

bool ScenarioSchedule::trades_ended(std::uint64_t trades) const {
    const std::uint64_t limit = opt_.scenarios.trades_end_after;
    return limit != 0 && trades >= limit;
}

}  // namespace tapewell::sim
