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
