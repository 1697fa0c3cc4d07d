// Cost of one whole depth publish as the publishing loop does it, minus the
// locks and the hand-over to the window: both sides of a busy book
// aggregated to the display depth, one metrics update, the depth-update
// payload serialised to JSON into a reused buffer.
//
// The book holds 50 price levels a side with 3 market makers at each level
// (150 rows a side), and the display depth is 50, so every level is
// published: the largest ladder the page is asked to draw.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "page/alert_json.hpp"
#include "page/payloads.hpp"
#include "publish/publisher.hpp"

namespace {

using tapewell::DepthBook;
using tapewell::DepthOperation;
using tapewell::DepthSide;
using tapewell::DepthUpdate;
using tapewell::MetricsTracker;

constexpr int kLevels = 50;
constexpr int kMakersPerLevel = 3;
constexpr std::uint64_t kDepth = 50;

const char* const kMakers[] = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX", "MEMX", "DRCTEDGE", "BYX"};

DepthBook busy_book() {
    DepthBook book("NVDA");
    for (int level = 0; level < kLevels; ++level) {
        for (int m = 0; m < kMakersPerLevel; ++m) {
            const int position = level * kMakersPerLevel + m;
            const char* maker = kMakers[static_cast<std::size_t>(level + m) % std::size(kMakers)];
            const std::int64_t size = 100 * (1 + (position * 7) % 40);
            book.apply(DepthUpdate{position, maker, DepthOperation::Insert, DepthSide::Bid,
                                   187.25 - 0.01 * level, size});
            book.apply(DepthUpdate{position, maker, DepthOperation::Insert, DepthSide::Ask,
                                   187.26 + 0.01 * level, size + 37});
        }
    }
    return book;
}

void BM_Publish(benchmark::State& state) {
    DepthBook book = busy_book();
    MetricsTracker tracker;
    tapewell::gui::DepthUpdatePayload payload;  // kept across publishes, as the loop keeps it
    std::string json;
    std::size_t bytes = 0;
    // The top bid row changes size between publishes, as a live book does,
    // so the metrics see a moving picture; the cost of that apply is noise
    // next to the publish.
    std::int64_t size = 100;
    for (auto _ : state) {
        size = size == 100 ? 200 : 100;
        book.apply(DepthUpdate{0, "NSDQ", DepthOperation::Update, DepthSide::Bid, 187.25, size});
        tapewell::gui::snapshot_depth(book, kDepth, payload);
        tapewell::gui::add_flow_metrics(payload, tracker);
        json.clear();
        tapewell::gui::append_json(json, payload);
        bytes = json.size();
        benchmark::DoNotOptimize(json.data());
    }
    state.counters["json_bytes"] = static_cast<double>(bytes);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Publish)->Unit(benchmark::kMicrosecond);

// The three parts on their own, to see where a publish's time goes.
void BM_PublishAggregateOnly(benchmark::State& state) {
    const DepthBook book = busy_book();
    tapewell::gui::DepthUpdatePayload payload;
    for (auto _ : state) {
        tapewell::gui::snapshot_depth(book, kDepth, payload);
        benchmark::DoNotOptimize(payload.bids.data());
    }
}
BENCHMARK(BM_PublishAggregateOnly)->Unit(benchmark::kMicrosecond);

void BM_PublishJsonOnly(benchmark::State& state) {
    const DepthBook book = busy_book();
    MetricsTracker tracker;
    tapewell::gui::DepthUpdatePayload payload;
    tapewell::gui::snapshot_depth(book, kDepth, payload);
    tapewell::gui::add_flow_metrics(payload, tracker);
    std::string json;
    for (auto _ : state) {
        json.clear();
        tapewell::gui::append_json(json, payload);
        benchmark::DoNotOptimize(json.data());
    }
}
BENCHMARK(BM_PublishJsonOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

namespace {

// What 20 alert rules of every kind add to one publish tick of the same
// ladder: the tick's evaluation (liquidity over 50 levels a side, the best
// prices, the Pressure figure, the feed deadlines) and the 5 prints a tick
// brings at 50 trades/s. Compare with BM_Publish: the rules' share of the
// publish step.
void BM_AlertTick(benchmark::State& state) {
    DepthBook book = busy_book();
    MetricsTracker tracker;
    tapewell::gui::DepthUpdatePayload payload;
    tapewell::gui::AlertEngine engine;
    engine.set_symbol("NVDA");
    const char* rules[] = {
        R"({"kind":"price","source":"last","above":500})",
        R"({"kind":"price","source":"last","below":10})",
        R"({"kind":"price","source":"bid","above":500})",
        R"({"kind":"price","source":"ask","below":10})",
        R"({"kind":"large_print","min_size":100000})",
        R"({"kind":"large_print","min_size":200000,"side":"buy"})",
        R"({"kind":"large_print","min_size":200000,"side":"sell"})",
        R"({"kind":"large_print","min_size":30000})",
        R"({"kind":"liquidity","side":"bid","min_size":50000,"on":"pull"})",
        R"({"kind":"liquidity","side":"ask","min_size":50000,"on":"appear"})",
        R"({"kind":"liquidity","side":"bid","price":187.2,"min_size":20000,"on":"appear"})",
        R"({"kind":"liquidity","side":"ask","price":187.3,"min_size":20000,"on":"pull"})",
        R"({"kind":"imbalance","above":50,"for_s":5})",
        R"({"kind":"imbalance","below":0.02,"for_s":5})",
        R"({"kind":"imbalance","above":100,"for_s":1})",
        R"({"kind":"imbalance","below":0.01,"for_s":1})",
        R"({"kind":"feed","for_s":30})",
        R"({"kind":"feed","for_s":5})",
        R"({"kind":"halt"})",
        R"({"kind":"halt","note":"second"})",
    };
    for (const char* text : rules) {
        auto rule = tapewell::gui::parse_alert_rule(std::string_view(text));
        if (!rule.ok()) {
            state.SkipWithError(rule.error().text.c_str());
            return;
        }
        (void)engine.add(*rule);
    }
    engine.on_feed(tapewell::gui::FeedState::Live, 0);
    std::vector<tapewell::gui::Alert> fired;
    std::int64_t size = 100;
    std::int64_t ms = 0;
    tapewell::gui::snapshot_depth(book, kDepth, payload);
    tapewell::gui::add_flow_metrics(payload, tracker);
    for (auto _ : state) {
        size = size == 100 ? 200 : 100;
        payload.bids[0].total_size = size;
        for (int t = 0; t < 5; ++t) {
            engine.on_trade(187.25 + 0.01 * t, 100 * (t + 1), tapewell::gui::TradeSide::Buy,
                            "14:30:00", ms);
        }
        engine.on_tick(ms += 100, &payload, kDepth);
        engine.take_fired(fired);
        benchmark::DoNotOptimize(fired.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_AlertTick)->Unit(benchmark::kMicrosecond);

}  // namespace
