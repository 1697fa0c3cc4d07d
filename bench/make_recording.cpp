// Writes a synthetic session recording for the replay benchmark:
//
//   bench-recording FILE [DEPTH_RECORDS]     (default 2,000,000)
//   bench-recording FILE --day HOURS         (a trading day on the recording's clock)
//
// One segment of a busy NVDA book: the company lookup's answer, then
// DEPTH_RECORDS MARKET_DEPTH_L2 frames (36 bytes on average, as TWS sends
// them at server version 176: 20 positions a side, eleven venues, prices a
// few ticks from a mid that drifts, mostly updates), arriving in socket reads
// of 1..8 frames 0..320 us apart, with one trade every 200 frames. Always the
// same file for the same count. Prints the frame count and the mean payload
// size on standard output.
//
// --day HOURS: the same book at the busy load of the benchmarks on the
// recording's clock: 2,000 depth records/s (reads of 1..8 frames 0..4.5 ms
// apart) and 50 trades/s, each at the best bid or ask, for HOURS hours (6.5
// is a trading day: 46.8 million records), the mid wandering by a cent
// about once a second. Always the same file for the same HOURS.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "core/wire.hpp"
#include "support/recording_builder.hpp"
#include "wire_server/wire_server.hpp"

namespace {

using namespace tapewell;
namespace wire = ibkr::wire;

constexpr int kVersion = test_support::kRecordedVersion;
constexpr int kDepthId = test_support::kRecordedDepthId;
constexpr int kTicksId = test_support::kRecordedTicksId;
constexpr int kDetailsId = test_support::kRecordedDetailsId;
constexpr std::int64_t kStartNs = 1'765'900'000'000'000'000;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench-recording: %s\n", what.c_str());
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    const bool day = argc == 4 && std::string(argv[2]) == "--day";
    if (argc < 2 || argc > 4 || (argc == 4 && !day)) {
        std::fprintf(stderr, "usage: bench-recording FILE [DEPTH_RECORDS | --day HOURS]\n");
        return 2;
    }
    constexpr double kDayRecordsPerSecond = 2000;
    constexpr std::uint64_t kDayRecordsPerTrade = 40;  // 50 trades/s
    const double hours = day ? std::strtod(argv[3], nullptr) : 0;
    if (day && !(hours > 0 && hours <= 24)) {
        std::fprintf(stderr, "bench-recording: --day takes 0 to 24 hours\n");
        return 2;
    }
    const std::uint64_t records =
        day ? static_cast<std::uint64_t>(hours * 3600 * kDayRecordsPerSecond)
            : (argc == 3 ? std::strtoull(argv[2], nullptr, 10) : 2'000'000);
    const std::string path = argv[1];
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) die("cannot create " + path);
    test_support::RecordingBuilder out(
        [file, &path](const std::string& bytes) {
            if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
                die("cannot write " + path);
            }
        },
        [](const std::string& why) { die(why); });
    out.add(record::SegmentHeader{kVersion, "NVDA", 20, kDepthId, kTicksId, kDetailsId, kStartNs});
    out.lookup(kStartNs, test_support::stock_details(kDetailsId, "NVDA", "NVIDIA CORP",
                                                     "Technology", "Semiconductors"));

    static const char* const kVenues[] = {"NSDQ", "ARCA",  "BATS", "EDGEA", "DRCTEDGE", "IEX",
                                          "MEMX", "PEARL", "BYX",  "NYSE",  "LTSE"};
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> venue(0, 10), pos(0, 19), op(0, 9), side(0, 1), lots(1, 50),
        odd(0, 3), gap_us(0, 40), burst(1, 8), drift(-1, 1);
    std::int64_t t = kStartNs;
    int mid = 18'726;  // cents
    int same_read = 0;
    std::uint64_t payload_bytes = 0;
    for (std::uint64_t i = 0; i < records; ++i) {
        if (same_read-- <= 0) {
            same_read = burst(rng);
            if (day) {
                // 4.5 frames a read on average, 2.25 ms apart: 2,000 records/s.
                t += static_cast<std::int64_t>(rng() % 4'500'000);
            } else {
                t += std::int64_t{gap_us(rng)} * 8'000 + static_cast<std::int64_t>(rng() % 1'000);
            }
        }
        if (rng() % (day ? 2000 : 50) == 0) mid += drift(rng);  // a day: about a cent a second
        wire::DepthRecord d;
        d.req_id = kDepthId;
        d.position = pos(rng);
        d.market_maker = kVenues[venue(rng)];
        const int o = op(rng);
        d.operation = o < 7 ? 1 : (o < 9 ? 0 : 2);
        d.side = side(rng);
        const int away = d.position / 2 + 1;
        d.price = (mid + (d.side == 1 ? -away : away)) / 100.0;
        d.size = lots(rng) * 100 + (odd(rng) == 0 ? 37 : 0);
        d.is_smart_depth = true;
        const auto frame = wire::encode_market_depth_l2(kVersion, d);
        if (frame) payload_bytes += frame->size() - 4;  // the recorded payload, without the length
        out.frame(t, frame);
        if (day ? i % kDayRecordsPerTrade == kDayRecordsPerTrade - 1 : i % 200 == 199) {
            wire::TickByTick tick;
            tick.req_id = kTicksId;
            tick.tick_type = 2;
            tick.time = t / 1'000'000'000;
            // A day's prints lift the ask or hit the bid; the firehose's sit at the mid.
            tick.price = (day ? mid + (side(rng) == 1 ? 1 : -1) : mid) / 100.0;
            tick.size = lots(rng) * 10;
            tick.exchange = kVenues[venue(rng)];
            out.frame(t, wire::encode_tick_by_tick(tick));
        }
    }
    out.flush();
    if (std::fclose(file) != 0) die("cannot write " + path);
    std::printf(
        "%llu depth frames, %.1f bytes each on average\n", static_cast<unsigned long long>(records),
        records > 0 ? static_cast<double>(payload_bytes) / static_cast<double>(records) : 0.0);
    return 0;
}
