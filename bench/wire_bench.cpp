// Decoding throughput of the wire codec on the hottest message: a SMART depth
// stream of MARKET_DEPTH_L2 frames, fed in 64 KiB pieces as socket reads
// deliver them, split into frames and decoded on one core (by the decoder,
// and as the client's reader does it: in place into a depth row).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/wire.hpp"
#include "ibkr/conversions.hpp"
#include "wire_server/wire_server.hpp"

namespace {

using namespace tapewell::ibkr::wire;

constexpr std::size_t kReadSize = 64 * 1024;

// A depth stream as TWS sends it for a liquid stock: venue codes, prices
// around 187 in cent steps, round-lot and odd sizes, mostly updates.
std::string make_stream(std::size_t frames) {
    static const char* const kVenues[] = {"NSDQ", "ARCA",  "BATS", "EDGEA", "DRCTEDGE", "IEX",
                                          "MEMX", "PEARL", "BYX",  "NYSE",  "OVERNIGHT"};
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> venue(0, 10), pos(0, 19), op(0, 9), side(0, 1),
        ticks(-300, 300), lots(1, 50), odd(0, 3);
    std::string out;
    out.reserve(frames * 44);
    for (std::size_t i = 0; i < frames; ++i) {
        DepthRecord d;
        d.req_id = 1001;
        d.position = pos(rng);
        d.market_maker = kVenues[venue(rng)];
        const int o = op(rng);
        d.operation = o < 7 ? 1 : (o < 9 ? 0 : 2);
        d.side = side(rng);
        d.price = (18726 + ticks(rng)) / 100.0;
        d.size = lots(rng) * 100 + (odd(rng) == 0 ? 37 : 0);
        d.is_smart_depth = true;
        out += encode_market_depth_l2(200, d).value();
    }
    return out;
}

void BM_DecodeMarketDepthL2Stream(benchmark::State& state) {
    const std::string stream = make_stream(200000);
    std::size_t frames = 0;
    double checksum = 0;
    for (auto _ : state) {
        FrameReader reader;
        for (std::size_t off = 0; off < stream.size(); off += kReadSize) {
            const std::size_t n = std::min(kReadSize, stream.size() - off);
            reader.feed(stream.data() + off, n);
            for (;;) {
                auto next = reader.next();
                if (!next || !*next) break;
                auto rec = decode_market_depth_l2(**next, 200);
                if (!rec) {
                    state.SkipWithError(rec.error().text.c_str());
                    return;
                }
                checksum += rec->price;
                ++frames;
            }
        }
    }
    benchmark::DoNotOptimize(checksum);
    state.SetItemsProcessed(static_cast<std::int64_t>(frames));
    state.SetBytesProcessed(static_cast<std::int64_t>(stream.size()) * state.iterations());
    state.counters["frames_per_s"] =
        benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeMarketDepthL2Stream)->Unit(benchmark::kMillisecond);

// What the client's reader does per frame (Connection::stage_row): the
// frame step, the decoder reading in place, and the row
// written into the one it stages.
void BM_DepthRowStream(benchmark::State& state) {
    const std::string stream = make_stream(200000);
    std::size_t frames = 0;
    tapewell::DepthUpdate row;
    std::int64_t checksum = 0;
    for (auto _ : state) {
        FrameReader reader;
        for (std::size_t off = 0; off < stream.size(); off += kReadSize) {
            reader.feed(stream.data() + off, std::min(kReadSize, stream.size() - off));
            std::string_view payload;
            while (reader.next_frame(payload) == FrameReader::Step::Frame) {
                DepthRecordView view;
                auto read = decode_market_depth_l2_in_place(payload, 200, view);
                if (!read.ok() || !*read) {
                    state.SkipWithError("a frame the decoder does not take");
                    return;
                }
                tapewell::ibkr::depth_update_from(view, row);
                checksum += row.size + static_cast<std::int64_t>(row.market_maker.size());
                ++frames;
            }
        }
    }
    benchmark::DoNotOptimize(checksum);
    state.SetItemsProcessed(static_cast<std::int64_t>(frames));
    state.counters["frames_per_s"] =
        benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DepthRowStream)->Unit(benchmark::kMillisecond);

// The split alone, for comparison with the whole decode.
void BM_FrameReaderOnly(benchmark::State& state) {
    const std::string stream = make_stream(200000);
    std::size_t frames = 0;
    for (auto _ : state) {
        FrameReader reader;
        for (std::size_t off = 0; off < stream.size(); off += kReadSize) {
            reader.feed(stream.data() + off, std::min(kReadSize, stream.size() - off));
            for (;;) {
                auto next = reader.next();
                if (!next || !*next) break;
                benchmark::DoNotOptimize((*next)->data());
                ++frames;
            }
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(frames));
    state.counters["frames_per_s"] =
        benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FrameReaderOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
