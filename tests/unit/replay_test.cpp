// Offline replay of recordings: recordings built with the Writer from frames
// the simulator's encoders make, replayed into event lines. Covers when
// depth-updates are published on the recording's clock, what each segment
// shows, resets, refusals, link states, the company lookup, and damaged files.
#include "replay/replay.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "page/payloads.hpp"
#include "record/reader.hpp"
#include "unit/replay_recording.hpp"

namespace {

using namespace tapewell;
using gui::ReplayEnd;
using gui::ReplayOptions;
using gui::ReplayResult;
using nlohmann::json;
using namespace replay_test;

std::vector<json> events(std::string_view bytes, ReplayOptions options = {},
                         ReplayResult* result = nullptr) {
    std::vector<json> out;
    for (const auto& line : gui::replay_lines(bytes, options, result)) {
        out.push_back(json::parse(line));
    }
    return out;
}

// The events in short: "connecting", "live", ... for statuses, "info" for
// company-info, "T" for a trade, "D<update_count>" for a depth-update.
std::string summary(const std::vector<json>& evs) {
    std::string s;
    for (const auto& e : evs) {
        if (!s.empty()) s += ' ';
        const auto name = e["event"].get<std::string>();
        const auto& p = e["payload"];
        if (name == "connection-status") {
            s += p["state"].get<std::string>();
        } else if (name == "company-info") {
            s += "info";
        } else if (name == "trade-update") {
            s += "T";
        } else if (name == "depth-update") {
            s += "D" + std::to_string(p["update_count"].get<std::uint64_t>());
        } else {
            s += name;
        }
    }
    return s;
}

// Frames at given times after started_ns -> which depth-updates appear
// around the trades, with which update_count. Ticks fall at 0, 100, 200 ...
// ms; a frame at t runs every tick <= t first; the end of the file runs one
// last tick.
TEST(Replay, PublishesOnTheRecordingsTicks) {
    struct Step {
        std::int64_t ms;
        char kind;  // d: a depth row, t: a trade, x: a row for another request, r: 317
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        const char* expected;  // after "connecting info live"
    };
    const Case cases[] = {
        {"rows between ticks are published at the next tick",
         {{10, 'd'}, {50, 'd'}, {99, 't'}, {100, 'd'}, {150, 't'}, {250, 'd'}},
         "T D2 T D3 D4"},
        {"a frame on a tick comes after that tick", {{0, 'd'}, {100, 'd'}}, "D1 D2"},
        {"a long quiet gap gives one publish, not one per tick",
         {{10, 'd'}, {5'000, 't'}, {5'010, 't'}},
         "D1 T T"},
        {"nothing changed since the last publish: no publish",
         {{10, 'd'}, {120, 't'}, {990, 't'}},
         "D1 T T"},
        {"rows arriving before started_ns wait for the first tick", {{-5, 'd'}, {0, 't'}}, "D1 T"},
        {"rows of another request leave the book alone", {{10, 'x'}, {150, 't'}}, "T"},
        {"a reset between ticks is a change", {{10, 'd'}, {120, 'r'}}, "D1 D1"},
    };
    for (const auto& c : cases) {
        Recording rec;
        rec.connect(kT0);
        int position = 0;
        for (const auto& step : c.steps) {
            const std::int64_t t = kT0 + step.ms * kMs;
            switch (step.kind) {
                case 'd':
                    rec.depth(t, position++ % 5);
                    break;
                case 't':
                    rec.trade(t);
                    break;
                case 'x':
                    rec.depth(t, 0, 100.0, 1, 0, 100, 4242);
                    break;
                case 'r':
                    rec.error(t, kDepthId, 317, "Market depth data has been RESET");
                    break;
            }
        }
        EXPECT_EQ(summary(events(rec.bytes())), std::string("connecting info live ") + c.expected)
            << c.name;
    }
}

// A segment with the live session's ticks publishes exactly there, with the
// records that tick had taken in, whatever the file order: a tick may come
// before its frames, and a trade meets the book it met live.
TEST(Replay, RecordedTicksDecideWhatIsPublishedAndTheBookEachTradeMet) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> trade_depths;  // of the one trade
        const char* side;
    };
    const Case cases[] = {
        {"the trade was taken after the bid only", {1}, ""},
        {"the trade was taken after both rows", {2}, "buy"},
    };
    for (const auto& c : cases) {
        Recording rec;
        rec.with_ticks().connect(kT0);
        rec.tick(kT0 + 5 * kMs, 2, c.trade_depths);  // before the frames it took in
        rec.depth(kT0 + 1 * kMs, 0, 100.0, 1);       // a bid
        rec.depth(kT0 + 2 * kMs, 0, 100.5, 0);       // an ask
        rec.trade(kT0 + 3 * kMs, 100.5);
        rec.depth(kT0 + 250 * kMs, 1, 99.0, 1);  // never ticked: applied, not published
        rec.trade(kT0 + 260 * kMs, 99.0);        // shown all the same
        const auto evs = events(rec.bytes());
        EXPECT_EQ(summary(evs), "connecting info live T D2 T") << c.name;
        EXPECT_EQ(evs[3]["payload"]["side"], c.side) << c.name;
        EXPECT_EQ(evs[5]["payload"]["side"], "sell") << c.name;  // met the bid at 99.0
    }
    // A tick whose records never come runs when the segment's streams stop.
    Recording rec;
    rec.with_ticks().connect(kT0);
    rec.depth(kT0 + 1 * kMs, 0, 100.0, 1);
    rec.tick(kT0 + 100 * kMs, 1);
    rec.tick(kT0 + 200 * kMs, 3);
    rec.depth(kT0 + 150 * kMs, 1, 99.0, 1);
    EXPECT_EQ(summary(events(rec.bytes())), "connecting info live D1 D2");
}

// A trade of a size the publish step refuses is refused as live, on the
// recording's clock and on recorded ticks: no trade-update, no vol_delta,
// counted; on recorded ticks it is still one of the trades a tick took in,
// so the trades after it meet the book they met live.
TEST(Replay, TradesOfARefusedSizeAreNotShown) {
    constexpr double kRefused[] = {-1, -1e19, 1e19, 1e9 + 1};
    Recording clocked;
    clocked.connect(kT0);
    clocked.depth(kT0 + 10 * kMs, 0, 100.0);  // a bid
    for (const double size : kRefused) clocked.trade(kT0 + 20 * kMs, 100.0, kTicksId, size);
    clocked.trade(kT0 + 30 * kMs, 100.0, kTicksId, 1e9);  // at the bid: a sell
    ReplayResult result;
    auto evs = events(clocked.bytes(), {}, &result);
    ASSERT_EQ(summary(evs), "connecting info live T D1");
    EXPECT_EQ(evs[3]["payload"]["size"], 1'000'000'000);
    EXPECT_EQ(evs[4]["payload"]["vol_delta"], -1'000'000'000);
    EXPECT_EQ(result.stats.trades, 1u);
    EXPECT_EQ(result.stats.trades_refused, 4u);

    Recording ticked;
    ticked.with_ticks().connect(kT0);
    ticked.tick(kT0 + 5 * kMs, 2, {1, 2});
    ticked.depth(kT0 + 1 * kMs, 0, 100.0, 1);             // a bid
    ticked.depth(kT0 + 2 * kMs, 0, 100.5, 0);             // an ask
    ticked.trade(kT0 + 3 * kMs, 100.5, kTicksId, -1e19);  // taken after the bid: refused
    ticked.trade(kT0 + 4 * kMs, 100.5, kTicksId, 300);    // taken after both: a buy
    evs = events(ticked.bytes(), {}, &result);
    ASSERT_EQ(summary(evs), "connecting info live T D2");
    EXPECT_EQ(evs[3]["payload"]["side"], "buy");
    EXPECT_EQ(evs[4]["payload"]["vol_delta"], 300);
    EXPECT_EQ(result.stats.trades_refused, 1u);
}

// Recorded times are whatever the file says: ticks near the end of the time
// range stay there, and a segment that spans most of it is fine.
TEST(Replay, ExtremeTimes) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    Recording late;
    late.segment(kMax - 150 * kMs, 10, 0);
    late.depth(kMax - 120 * kMs, 0).depth(kMax - 10 * kMs, 1).depth(kMax, 2).depth(kMax, 3);
    EXPECT_EQ(summary(events(late.bytes())), "connecting live D1 D4");

    Recording wide;
    wide.segment(-1'000'000'000'000'000'000, 10, 0);
    wide.depth(1'000'000'000'000'000'000, 0).trade(1'000'000'000'000'000'001);
    EXPECT_EQ(summary(events(wide.bytes())), "connecting live T D1");
}

TEST(Replay, EventsHaveTheLiveFormatAndTheDisplayDepth) {
    Recording rec;
    rec.connect(kT0, 12);
    for (int i = 0; i < 5; ++i) rec.depth(kT0 + 10 * kMs, i, 100.0 - i, 1);
    rec.depth(kT0 + 10 * kMs, 0, 101.0, 0);
    rec.trade(kT0 + 20 * kMs, 100.5);
    const auto lines = gui::replay_lines(rec.bytes(), ReplayOptions{3});
    ASSERT_EQ(lines.size(), 5U);
    EXPECT_EQ(
        lines[0],
        R"({"event":"connection-status","payload":{"connected":false,"symbol":"AAPL","ibkr_rows":12,)"
        R"("state":"connecting","reason":null,"attempt":0,"tape":null,"data_notice":null,"delayed":false,"endpoint":null}})");
    EXPECT_EQ(
        lines[1],
        R"({"event":"company-info","payload":{"long_name":"Apple Inc","industry":"Technology",)"
        R"("category":"Computers","time_zone":""}})");
    EXPECT_EQ(
        lines[2],
        R"({"event":"connection-status","payload":{"connected":true,"symbol":"AAPL","ibkr_rows":12,)"
        R"("state":"live","reason":null,"attempt":0,"tape":null,"data_notice":null,"delayed":false,"endpoint":null}})");
    EXPECT_EQ(
        lines[3],
        R"({"event":"trade-update","payload":{"time":"05:46:40","price":100.5,"size":200,"exchange":"ARCA","side":""}})");
    const auto update = json::parse(lines[4]);
    EXPECT_EQ(update["event"], "depth-update");
    EXPECT_EQ(update["payload"]["bids"].size(), 3U);  // --depth 3 of 5 levels
    EXPECT_EQ(update["payload"]["best_bid"], 100.0);
    EXPECT_EQ(update["payload"]["best_ask"], 101.0);
    EXPECT_EQ(update["payload"]["update_count"], 6);
}

// 317 empties the book between the rows: rows before it are gone, rows after
// it stay; the update count goes on.
TEST(Replay, ResetEmptiesTheBookBetweenRows) {
    Recording rec;
    rec.connect(kT0);
    rec.depth(kT0 + 10 * kMs, 0, 100.0).depth(kT0 + 10 * kMs, 1, 99.0);
    rec.error(kT0 + 20 * kMs, kDepthId, 317, "Market depth data has been RESET");
    rec.depth(kT0 + 30 * kMs, 0, 98.0);
    const auto evs = events(rec.bytes());
    ASSERT_EQ(summary(evs), "connecting info live D3");
    const auto& bids = evs.back()["payload"]["bids"];
    ASSERT_EQ(bids.size(), 1U);
    EXPECT_EQ(bids[0]["price"], 98.0);
}

// A reconnect (no lookup) shows "reconnecting" then "live" into a fresh
// book; a connect with a lookup (a depth change) shows "connecting", the
// company and "live". The previous segment's last change is published on its
// own ticks before the next segment begins, not after.
TEST(Replay, EachSegmentShowsWhatTheLiveSessionShows) {
    Recording rec;
    rec.connect(kT0);
    rec.depth(kT0 + 10 * kMs, 0).depth(kT0 + 20 * kMs, 1).trade(kT0 + 30 * kMs);
    const std::int64_t t1 = kT0 + 3'000 * kMs;
    rec.segment(t1, 10, 0);  // reconnect
    rec.depth(t1 + 10 * kMs, 0).trade(t1 + 20 * kMs);
    // A depth change 40 ms later: the live loop was stopped before its next
    // tick, so segment 2's one row is never published.
    const std::int64_t t2 = t1 + 50 * kMs;
    rec.connect(t2, 25);
    rec.depth(t2 + 5 * kMs, 0);
    const auto evs = events(rec.bytes());
    ASSERT_EQ(summary(evs),
              "connecting info live T D2 "  // segment 1, its last tick before segment 2
              "reconnecting live T "        // segment 2
              "connecting info live D1");   // segment 3, a fresh book
    const auto& reconnecting = evs[5]["payload"];
    EXPECT_EQ(reconnecting["attempt"], 1);
    EXPECT_FALSE(reconnecting["connected"].get<bool>());
    EXPECT_TRUE(reconnecting["reason"].is_string());
    EXPECT_EQ(evs.back()["payload"]["bids"].size(), 1U);
    EXPECT_EQ(evs[10]["payload"]["ibkr_rows"], 25);
}

TEST(Replay, ADepthChangeOnTheSameConnectionShowsNothingAndTheCountGoesOn) {
    Recording rec;
    rec.connect(kT0);
    rec.depth(kT0 + 10 * kMs, 0).depth(kT0 + 20 * kMs, 1).trade(kT0 + 30 * kMs);
    // The depth asked again with more rows: no lookup, the trade stream's
    // id, the new depth id after it.
    const std::int64_t t1 = kT0 + 300 * kMs;
    constexpr int kNewDepthId = kDetailsId + 1;
    rec.segment(t1, 17, 0, kNewDepthId, kTicksId);
    rec.depth(t1 + 10 * kMs, 0, 100.0, 1, 0, 100, kNewDepthId).trade(t1 + 20 * kMs);
    const auto evs = events(rec.bytes());
    // As live: the book starts again at the new request's first row, the
    // count goes on, no status.
    EXPECT_EQ(summary(evs), "connecting info live T D2 T D3");
    EXPECT_EQ(evs.back()["payload"]["bids"].size(), 1U);  // the book rebuilt from the new rows
}

// On recorded ticks, a depth change replays as the live loop ran it: the rows
// of the old request it had not taken at the swap are dropped (TWS sends them
// until the cancel), and the trades go on across the change, each after the
// depth records it met.
TEST(Replay, ADepthSwapDropsTheOldRequestsRowsTheLoopDropped) {
    constexpr int kNewDepthId = kDetailsId + 1;
    const std::int64_t t1 = kT0 + 300 * kMs;
    Recording rec;
    rec.with_ticks().connect(kT0);
    rec.depth(kT0 + 1 * kMs, 0, 100.0, 1).depth(kT0 + 2 * kMs, 0, 100.5, 0);
    rec.tick(kT0 + 100 * kMs, 2);
    rec.depth(kT0 + 110 * kMs, 1, 99.0, 1).trade(kT0 + 120 * kMs, 100.5);
    rec.depth_swap(kT0 + 150 * kMs, 3, {3});
    rec.depth(kT0 + 160 * kMs, 2, 98.0, 1);  // after the swap: dropped live
    rec.trade(kT0 + 170 * kMs, 100.0).tick(kT0 + 200 * kMs, 0, {0});
    rec.segment(t1, 17, 0, kNewDepthId, kTicksId);
    rec.trade(t1 + 5 * kMs, 100.5);  // taken before the new request's first row
    rec.depth(t1 + 10 * kMs, 0, 100.2, 1, 0, 100, kNewDepthId);
    rec.tick(t1 + 100 * kMs, 1, {0});
    const auto evs = events(rec.bytes());
    // D4: the two rows, the one taken before the swap and the new request's
    // first; the row dropped at the swap is not counted.
    EXPECT_EQ(summary(evs), "connecting info live D2 T T D3 T D4");
    EXPECT_EQ(evs[5]["payload"]["side"], "sell");  // met the bid at 100.0
    EXPECT_EQ(evs[7]["payload"]["side"], "buy");   // met the old book, before the new rows
    EXPECT_EQ(evs.back()["payload"]["bids"].size(), 1U);
}

// With the streams' stops recorded, a resubscribe after 1101 replays as the
// live session ran it: the records the loop had taken when it stopped the
// streams go in (their trades shown), the ones still queued were dropped,
// and then the fresh book and "resubscribing".
TEST(Replay, AStopOfTheStreamsDropsWhatTheLoopHadNotTaken) {
    const std::int64_t t1 = kT0 + 300 * kMs;
    Recording rec;
    rec.with_stops().connect(kT0);
    rec.depth(kT0 + 1 * kMs, 0, 100.0, 1).tick(kT0 + 100 * kMs, 1);
    rec.trade(kT0 + 110 * kMs, 100.5).trade(kT0 + 120 * kMs, 99.0);
    rec.error(kT0 + 130 * kMs, -1, 1101, "Connectivity restored - data lost");
    rec.depth(kT0 + 140 * kMs, 1, 99.0, 1);  // the old request, still queued: dropped
    rec.stop(kT0 + 150 * kMs, 1, {1});       // one trade taken, the second dropped
    rec.segment(t1, 10, 0, 1005, 1006);      // the streams asked again
    rec.depth(t1 + 10 * kMs, 0, 97.0, 1, 0, 100, 1005).tick(t1 + 100 * kMs, 1);
    const auto evs = events(rec.bytes());
    EXPECT_EQ(summary(evs), "connecting info live D1 T stale D0 D1 live");
    EXPECT_EQ(evs[4]["payload"]["price"], 100.5);
    EXPECT_EQ(evs[5]["payload"]["reason"], "resubscribing");
    EXPECT_EQ(evs[7]["payload"]["bids"][0]["price"], 97.0);
}

TEST(Replay, CompanyLookupOutcomes) {
    struct Case {
        const char* name;
        std::function<void(Recording&)> lookup;
        const char* expected;
        const char* long_name;
    };
    const Case cases[] = {
        {"the first record counts",
         [](Recording& r) {
             r.details(kT0 - 3 * kMs, "First")
                 .details(kT0 - 2 * kMs, "Second")
                 .details_end(kT0 - kMs);
         },
         "connecting info live D1", "First"},
        {"no record: no company-info", [](Recording& r) { r.details_end(kT0 - kMs); },
         "connecting live D1", nullptr},
        {"an error ends the lookup",
         [](Recording& r) { r.error(kT0 - kMs, kDetailsId, 321, "Error validating request"); },
         "connecting live D1", nullptr},
        {"an unknown symbol (200) is never live",
         [](Recording& r) { r.error(kT0 - kMs, kDetailsId, 200, "No security"); },
         "connecting disconnected", nullptr},
        {"no answer: the streams start with the first row", [](Recording&) {}, "connecting live D1",
         nullptr},
        {"records of another request are not the company",
         [](Recording& r) { r.details(kT0 - 2 * kMs, "Other", 77).details_end(kT0 - kMs); },
         "connecting live D1", nullptr},
    };
    for (const auto& c : cases) {
        Recording rec;
        rec.segment(kT0);
        c.lookup(rec);
        rec.depth(kT0 + 10 * kMs, 0);
        const auto evs = events(rec.bytes());
        EXPECT_EQ(summary(evs), c.expected) << c.name;
        if (c.long_name != nullptr && evs.size() > 1) {
            EXPECT_EQ(evs[1]["payload"]["long_name"], c.long_name) << c.name;
        }
        if (evs.back()["event"] == "connection-status") {
            EXPECT_EQ(evs.back()["payload"]["reason"], "Unknown symbol: AAPL") << c.name;
        }
    }
}

// The market rule the contract lists for SMART is read from the recorded
// answer, as the live lookup took it: before the streams started, for that
// rule id, well formed. Anything else leaves the minimum tick.
TEST(Replay, TheRecordedMarketRuleGridsTheHistory) {
    const std::vector<wire::PriceIncrement> us{{0, 0.0001}, {1, 0.01}};
    struct Case {
        const char* name;
        std::int64_t rule_at;  // arrival, ns
        wire::MarketRule rule;
        double tick;
    };
    const Case cases[] = {
        {"answered in the lookup", kT0 - kMs / 2, {239, us}, 0.0001},
        {"answered after the streams started", kT0 + 5 * kMs, {239, us}, 0.01},
        {"another rule's answer", kT0 - kMs / 2, {26, {{0, 0.0001}}}, 0.01},
        {"malformed", kT0 - kMs / 2, {239, {{1, 0.01}, {0, 0.0001}}}, 0.01},
    };
    for (const Case& c : cases) {
        Recording rec;
        rec.segment(kT0);
        wire::FullContractDetails d =
            test_support::stock_details(kDetailsId, "AAPL", "Apple Inc", "Technology", "Computers");
        d.min_tick = 0.01;
        d.valid_exchanges = "SMART,ISLAND";
        d.market_rule_ids = "239,26";
        rec.frame(kT0 - 2 * kMs, wire::encode_contract_data(kVersion, d));
        rec.details_end(kT0 - kMs);
        rec.frame(c.rule_at, wire::encode_market_rule(c.rule));
        rec.depth(kT0 + 10 * kMs, 0, 0.4512).depth(kT0 + 11 * kMs, 1, 0.4511);
        ReplayOptions options;
        options.heatmap = true;
        std::vector<double> ticks;
        std::size_t bids = 0;
        for (const auto& e : events(rec.bytes(), options)) {
            if (e["event"] != "heatmap-column") continue;
            ticks.push_back(e["payload"]["tick"].get<double>());
            bids = e["payload"]["bids"].size();
        }
        EXPECT_EQ(ticks, std::vector<double>{c.tick}) << c.name;
        EXPECT_EQ(bids, c.tick == 0.0001 ? 2u : 1u) << c.name;  // a cent merges the two prices
    }
}

// An error that ends the depth request ends the session as live: what
// changed since the last tick is not published, the status says why, and
// nothing of the segment follows.
TEST(Replay, DepthRefusalEndsTheSession) {
    Recording rec;
    rec.connect(kT0);
    rec.depth(kT0 + 10 * kMs, 0).depth(kT0 + 150 * kMs, 1);
    rec.error(kT0 + 160 * kMs, kDepthId, 10092, "Deep market data is not supported");
    rec.depth(kT0 + 170 * kMs, 2).trade(kT0 + 180 * kMs);
    const auto evs = events(rec.bytes());
    ASSERT_EQ(summary(evs), "connecting info live D1 disconnected");
    EXPECT_EQ(evs.back()["payload"]["reason"],
              "TWS error 10092: Deep market data is not supported");
    EXPECT_FALSE(evs.back()["payload"]["connected"].get<bool>());
}

// Link messages carry any request id: farm broken -> stale, OK -> live; a
// notice for the depth request changes nothing; 1101 is a resubscribe into a
// fresh book under new request ids; the trades end alone when refused.
TEST(Replay, LinkStatesAndResubscribe) {
    Recording rec;
    rec.connect(kT0);
    rec.depth(kT0 + 10 * kMs, 0);
    rec.error(kT0 + 20 * kMs, -1, 2103, "Market data farm connection is broken:usfarm");
    rec.error(kT0 + 30 * kMs, kDepthId, 2104, "Market data farm connection is OK:usfarm");
    rec.error(kT0 + 40 * kMs, kDepthId, 2152, "an informational notice");
    rec.depth(kT0 + 150 * kMs, 1);
    rec.error(kT0 + 160 * kMs, -1, 1101, "Connectivity restored - data lost");
    rec.depth(kT0 + 170 * kMs, 0, 100.0, 1, 0, 100, kDepthId);  // the old request: dropped
    rec.depth(kT0 + 180 * kMs, 0, 97.0, 1, 0, 100, 1005);       // the new one
    rec.trade(kT0 + 190 * kMs, 100.5, 1006);
    rec.error(kT0 + 200 * kMs, 1006, 10189, "tick-by-tick refused");
    rec.trade(kT0 + 210 * kMs, 100.5, 1006);
    ReplayResult result;
    const auto evs = events(rec.bytes(), {}, &result);
    // After 1101, as live: "resubscribing" over an empty ladder until the new
    // request's rows are published. The refused tape keeps the session
    // connected and says so.
    EXPECT_EQ(summary(evs), "connecting info live stale live D1 stale D0 T stale D1 live");
    EXPECT_EQ(evs[3]["payload"]["reason"], "market data farm broken");
    EXPECT_EQ(evs[6]["payload"]["reason"], "resubscribing");
    EXPECT_TRUE(evs[7]["payload"]["bids"].empty());
    EXPECT_EQ(evs[9]["payload"]["tape"], "Tape unavailable: tick-by-tick refused");
    EXPECT_TRUE(evs[9]["payload"]["connected"].get<bool>());
    EXPECT_EQ(evs[11]["payload"]["tape"], "Tape unavailable: tick-by-tick refused");
    EXPECT_EQ(evs[10]["payload"]["bids"][0]["price"], 97.0);
    // The empty ladder is a depth-update like the others.
    EXPECT_EQ(result.stats.depth_updates, 3u);
}

// A recording that starts stale (its first notices) is corrected right after "live".
TEST(Replay, StartNoticesAreShownAfterLive) {
    Recording rec;
    rec.segment(kT0);
    rec.error(kT0 - 3 * kMs, -1, 2110, "Connectivity between TWS and server is broken");
    rec.details_end(kT0 - kMs);
    rec.depth(kT0 + 10 * kMs, 0);
    EXPECT_EQ(summary(events(rec.bytes())), "connecting live stale D1");
}

TEST(Replay, DamagedFiles) {
    Recording rec;
    rec.connect(kT0);
    rec.depth(kT0 + 10 * kMs, 0);
    // 2 s later: the writer closes the first chunk (times more than 1 s apart).
    rec.depth(kT0 + 2'000 * kMs, 1).depth(kT0 + 2'010 * kMs, 2);
    const std::string whole = rec.bytes();
    ReplayResult r;
    const auto all = gui::replay_lines(whole, {}, &r);
    ASSERT_EQ(r.end, ReplayEnd::Whole);
    ASSERT_EQ(all.size(), 5U);  // connecting info live D1 D3
    EXPECT_EQ(r.stats.depth_records, 3U);

    // Cut inside the last chunk: everything whole is replayed, to its last tick.
    const auto cut = gui::replay_lines(whole.substr(0, whole.size() - 5), {}, &r);
    EXPECT_EQ(r.end, ReplayEnd::CutShort);
    EXPECT_GT(r.offset, 0U);
    EXPECT_EQ(cut, std::vector<std::string>(all.begin(), all.begin() + 4));

    // A damaged byte in the last chunk: the same, with the error and its offset.
    std::string damaged = whole;
    damaged[damaged.size() - 3] ^= 0x40;
    const auto corrupt = gui::replay_lines(damaged, {}, &r);
    EXPECT_EQ(r.end, ReplayEnd::Corrupt);
    EXPECT_EQ(r.error.rfind("corrupt chunk at offset ", 0), 0U) << r.error;
    EXPECT_EQ(corrupt, cut);

    for (const std::string& bad : {std::string(), std::string("not a recording at all\n"),
                                   whole.substr(0, 8) + std::string("\x09\x00", 2)}) {
        EXPECT_TRUE(gui::replay_lines(bad, {}, &r).empty());
        EXPECT_EQ(r.end, ReplayEnd::Unusable) << r.error;
        EXPECT_FALSE(r.error.empty());
    }
}

}  // namespace

namespace {

// Everything a replay leaves in its publish step, to compare two replays.
struct Outcome {
    gui::ReplayStats stats;
    std::string last_depth;
    std::int64_t vol_delta = 0;
    std::vector<gui::HistoryColumn> columns;
};

Outcome replay_into_engine(const std::string& bytes, gui::EventSink sink) {
    gui::ReplayEngine engine({}, std::move(sink));
    record::Reader reader;
    reader.feed(bytes);
    reader.finish();
    for (auto next = reader.next(); next.ok() && *next; next = reader.next()) engine.add(**next);
    engine.finish();
    Outcome out{engine.stats(), {}, engine.publisher().vol_delta(), {}};
    gui::append_json(out.last_depth, engine.publisher().depth_payload());
    engine.publisher().history().scan(std::numeric_limits<std::int64_t>::min(),
                                      std::numeric_limits<std::int64_t>::max(),
                                      [&](const gui::HistoryColumn& c) {
                                          out.columns.push_back(c);
                                          return true;
                                      });
    return out;
}

// With no sink no event is built, and the replay is the same: rows read in
// place (a market maker cut at its limit included), a malformed row, trades,
// a reset, on the clock and on recorded ticks.
TEST(Replay, WithoutASinkTheReplayIsTheSame) {
    Recording rec;
    rec.connect(kT0);
    rec.depth(kT0 + 10 * kMs, 0, 100.0).depth(kT0 + 20 * kMs, 0, 100.2, 0);
    wire::DepthRecord long_maker;
    long_maker.req_id = kDepthId;
    long_maker.market_maker = std::string(wire::kMaxNameText + 20, 'M');
    long_maker.side = 1;
    long_maker.price = 99.9;
    long_maker.size = 300;
    long_maker.is_smart_depth = true;
    rec.frame(kT0 + 30 * kMs, wire::encode_market_depth_l2(kVersion, long_maker));
    rec.frame(kT0 + 40 * kMs, std::string("\0\0\0\0"
                                          "13\0"
                                          "x\0",
                                          9));
    rec.trade(kT0 + 150 * kMs, 100.2).trade(kT0 + 160 * kMs, 100.0);
    rec.error(kT0 + 250 * kMs, kDepthId, 317, "Market depth data has been RESET");
    rec.depth(kT0 + 260 * kMs, 0, 100.1);
    rec.with_ticks().segment(kT0 + 2'000 * kMs, 10, 0);
    rec.depth(kT0 + 2'010 * kMs, 0, 100.3).trade(kT0 + 2'020 * kMs, 100.3);
    rec.depth(kT0 + 2'030 * kMs, 0, 100.4, 0).tick(kT0 + 2'100 * kMs, 2, {1});
    const std::string bytes = rec.bytes();

    std::size_t events_seen = 0;
    const Outcome heard =
        replay_into_engine(bytes, [&](std::string_view, std::string_view) { ++events_seen; });
    const Outcome silent = replay_into_engine(bytes, gui::EventSink{});
    EXPECT_GT(events_seen, 0U);
    EXPECT_EQ(heard.stats.depth_records, 6U);
    EXPECT_EQ(heard.stats.malformed, 1U);
    EXPECT_EQ(heard.stats.trades, 3U);
    EXPECT_GT(heard.stats.depth_updates, 2U);
    const auto stats_of = [](const gui::ReplayStats& s) {
        return std::vector<std::uint64_t>{s.segments, s.frames,        s.depth_records,
                                          s.trades,   s.depth_updates, s.malformed};
    };
    EXPECT_EQ(stats_of(silent.stats), stats_of(heard.stats));
    EXPECT_EQ(silent.last_depth, heard.last_depth);
    EXPECT_EQ(silent.vol_delta, heard.vol_delta);
    EXPECT_EQ(silent.columns, heard.columns);
    EXPECT_FALSE(heard.columns.empty());
}

}  // namespace
