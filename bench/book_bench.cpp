// Cost of the market-data core on the depth publishing path: one apply per
// depth record, one aggregate per side per publish, one metrics update per
// publish.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/book.hpp"
#include "core/metrics.hpp"

namespace {

using tapewell::AggregatedLevel;
using tapewell::DepthBook;
using tapewell::DepthOperation;
using tapewell::DepthSide;
using tapewell::DepthUpdate;

const std::vector<std::string> kMakers = {"NSDQ", "ARCA", "EDGX", "BATS",
                                          "IEX",  "MEMX", "NYSE", "CHX"};

// A SMART depth stream as TWS sends it for a liquid stock: 20 positions per
// side, mostly size updates, some inserts and deletes, prices a few cents
// around the touch. Small enough to stay in cache, as records fresh off the
// stream queue are.
std::vector<DepthUpdate> depth_stream(std::size_t count) {
    std::mt19937 rng(42);
    std::uniform_int_distribution<std::int32_t> position(0, 19);
    std::uniform_int_distribution<int> op(0, 99);
    std::uniform_int_distribution<int> tick(0, 19);
    std::uniform_int_distribution<std::int64_t> size(1, 50);
    std::uniform_int_distribution<std::size_t> maker(0, kMakers.size() - 1);
    std::vector<DepthUpdate> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto side = i % 2 == 0 ? DepthSide::Bid : DepthSide::Ask;
        const int o = op(rng);
        const auto operation = o < 70   ? DepthOperation::Update
                               : o < 85 ? DepthOperation::Insert
                                        : DepthOperation::Delete;
        const double price =
            side == DepthSide::Bid ? 100.00 - tick(rng) * 0.01 : 100.01 + tick(rng) * 0.01;
        out.push_back(DepthUpdate{position(rng), kMakers[maker(rng)], operation, side, price,
                                  size(rng) * 100});
    }
    return out;
}

void BM_Apply(benchmark::State& state) {
    const auto stream = depth_stream(1 << 12);
    DepthBook book("MSFT");
    std::size_t i = 0;
    for (auto _ : state) {
        // The record arrives by value from the stream queue; copying it here
        // stands in for that hand-over (short names stay in the SSO buffer).
        book.apply(stream[i]);
        i = (i + 1) & (stream.size() - 1);
    }
    benchmark::DoNotOptimize(book.update_count());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Apply);

// The same semantics on std::unordered_map, for comparison with the flat map.
void BM_ApplyStdUnorderedMap(benchmark::State& state) {
    const auto stream = depth_stream(1 << 12);
    std::unordered_map<std::int32_t, tapewell::DepthRow> bids;
    std::unordered_map<std::int32_t, tapewell::DepthRow> asks;
    std::size_t i = 0;
    for (auto _ : state) {
        DepthUpdate u = stream[i];
        auto& side = u.side == DepthSide::Bid ? bids : asks;
        if (u.operation == DepthOperation::Delete || u.size == 0) {
            side.erase(u.position);
        } else {
            side.insert_or_assign(u.position,
                                  tapewell::DepthRow{std::move(u.market_maker), u.price, u.size});
        }
        i = (i + 1) & (stream.size() - 1);
    }
    benchmark::DoNotOptimize(bids.size());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ApplyStdUnorderedMap);

// One side of `rows` rows over rows/2 distinct prices (so levels merge),
// aggregated to `depth` levels.
void BM_Aggregate(benchmark::State& state) {
    const auto rows = static_cast<std::int32_t>(state.range(0));
    const auto depth = static_cast<std::uint64_t>(state.range(1));
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> tick(0, rows / 2);
    std::uniform_int_distribution<std::int64_t> size(1, 50);
    DepthBook book("MSFT");
    for (std::int32_t p = 0; p < rows; ++p) {
        book.apply(DepthUpdate{p, kMakers[static_cast<std::size_t>(p) % kMakers.size()],
                               DepthOperation::Insert, DepthSide::Bid, 100.00 - tick(rng) * 0.01,
                               size(rng) * 100});
    }
    for (auto _ : state) {
        auto levels = DepthBook::aggregate(book.bids(), depth, true);
        benchmark::DoNotOptimize(levels.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Aggregate)->Args({10, 10})->Args({50, 10})->Args({500, 10})->Args({500, 500});

void BM_BestBid(benchmark::State& state) {
    DepthBook book("MSFT");
    for (std::int32_t p = 0; p < 20; ++p) {
        book.apply(
            DepthUpdate{p, "NSDQ", DepthOperation::Insert, DepthSide::Bid, 100.00 - p * 0.01, 100});
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(book.best_bid());
    }
}
BENCHMARK(BM_BestBid);

void BM_MetricsUpdate(benchmark::State& state) {
    std::vector<AggregatedLevel> bids;
    std::vector<AggregatedLevel> asks;
    for (int i = 0; i < 10; ++i) {
        bids.push_back(
            AggregatedLevel{100.00 - i * 0.01, 300 + i * 100, {{"NSDQ", 300 + i * 100}}});
        asks.push_back(AggregatedLevel{100.01 + i * 0.01, 500 - i * 10, {{"ARCA", 500 - i * 10}}});
    }
    tapewell::MetricsTracker tracker;
    const double best_bids[] = {100.00, 100.01, 100.00, 99.99, 100.00, 100.00};
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(tracker.update(bids, asks, best_bids[i]));
        i = (i + 1) % std::size(best_bids);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_MetricsUpdate);

}  // namespace

BENCHMARK_MAIN();
