// Size and speed of session recordings on their bulk: 1,000,000 SMART depth
// frames (MARKET_DEPTH_L2 payloads as TWS sends them). Prints the file's
// megabytes per million records and the write (encode + compress) and read
// (decompress + decode) throughput in payload bytes per second, on one core.
//
// Two streams (the benchmark argument):
//  0  book-like: prices a tick or a few from a mid that drifts, deeper rows
//     further out; frames arrive in socket reads of 1..8 that share their
//     arrival time, reads 0..320 us apart. What a recording mostly holds.
//  1  noise: every field uniform and independent (price anywhere in +-3 USD,
//     every frame its own arrival time 0..41 us after the last): a worst case.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/wire.hpp"
#include "record/reader.hpp"
#include "record/writer.hpp"
#include "wire_server/wire_server.hpp"

namespace {

using namespace tapewell;
using namespace tapewell::record;

constexpr std::size_t kRecords = 1'000'000;
constexpr std::int64_t kStartNs = 1'760'000'000'000'000'000;

struct Session {
    std::vector<Record> records;
    std::size_t payload_bytes = 0;
};

Session make_session(int kind) {
    static const char* const kVenues[] = {"NSDQ", "ARCA",  "BATS", "EDGEA", "DRCTEDGE", "IEX",
                                          "MEMX", "PEARL", "BYX",  "NYSE",  "OVERNIGHT"};
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> venue(0, 10), pos(0, 19), op(0, 9), side(0, 1),
        ticks(-300, 300), lots(1, 50), odd(0, 3), gap_us(0, 40), burst(1, 8), drift(-1, 1);
    Session out;
    out.records.reserve(kRecords + 1);
    out.records.push_back(SegmentHeader{200, "NVDA", 20, 1001, 1002, 1003, kStartNs});
    std::int64_t t = kStartNs;
    int mid = 18726;  // cents
    int same_read = 0;
    for (std::size_t i = 0; i < kRecords; ++i) {
        ibkr::wire::DepthRecord d;
        d.req_id = 1001;
        d.position = pos(rng);
        d.market_maker = kVenues[venue(rng)];
        const int o = op(rng);
        d.operation = o < 7 ? 1 : (o < 9 ? 0 : 2);
        d.side = side(rng);
        d.size = lots(rng) * 100 + (odd(rng) == 0 ? 37 : 0);
        d.is_smart_depth = true;
        if (kind == 0) {
            if (rng() % 50 == 0) mid += drift(rng);
            const int away = d.position / 2 + 1;
            d.price = (mid + (d.side == 1 ? -away : away)) / 100.0;
            if (same_read-- <= 0) {
                same_read = burst(rng);
                t += std::int64_t{gap_us(rng)} * 8000 + static_cast<std::int64_t>(rng() % 1000);
            }
        } else {
            d.price = (18726 + ticks(rng)) / 100.0;
            t += std::int64_t{gap_us(rng)} * 1000 + static_cast<std::int64_t>(rng() % 1000);
        }
        auto frame = ibkr::wire::encode_market_depth_l2(200, d).value();
        out.payload_bytes += frame.size() - 4;
        out.records.push_back(Frame{t, frame.substr(4)});
    }
    return out;
}

const Session& session(int kind) {
    static const Session sessions[2] = {make_session(0), make_session(1)};
    return sessions[kind];
}

std::string write_all(const Session& s) {
    Writer w;
    std::string file;
    for (const auto& r : s.records) {
        if (!w.add(r).ok()) std::abort();
        // As the recording thread would: append what is ready, chunk by chunk.
        file += w.take_bytes();
    }
    w.flush();
    return file + w.take_bytes();
}

void BM_WriteDepth(benchmark::State& state) {
    const auto& s = session(static_cast<int>(state.range(0)));
    std::size_t file_bytes = 0;
    for (auto _ : state) {
        auto file = write_all(s);
        file_bytes = file.size();
        benchmark::DoNotOptimize(file);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(s.payload_bytes));
    state.counters["records/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kRecords, benchmark::Counter::kIsRate);
    state.counters["payload_B_per_rec"] =
        static_cast<double>(s.payload_bytes) / static_cast<double>(kRecords);
    state.counters["file_MB_per_Mrec"] =
        static_cast<double>(file_bytes) / 1e6 * (1e6 / static_cast<double>(kRecords));
}

void BM_ReadDepth(benchmark::State& state) {
    const auto& s = session(static_cast<int>(state.range(0)));
    const std::string file = write_all(s);
    constexpr std::size_t kReadSize = 64 * 1024;
    for (auto _ : state) {
        Reader reader;
        std::size_t n = 0;
        for (std::size_t at = 0; at <= file.size(); at += kReadSize) {
            if (at < file.size())
                reader.feed(std::string_view(file).substr(at, kReadSize));
            else
                reader.finish();
            for (;;) {
                auto r = reader.next();
                if (!r) std::abort();
                if (!*r) break;
                ++n;
            }
        }
        if (n != s.records.size()) std::abort();
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(s.payload_bytes));
    state.counters["records/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kRecords, benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_WriteDepth)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadDepth)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
