// The book's history over a trading day: a recording of the busy load
// (bench-recording FILE --day HOURS: 2,000 depth records/s, 50 trades/s) is
// replayed at full speed through the publish step twice, with its history
// and without, and the history is then asked for blocks of scroll-back.
//
//   history_bench FILE [FETCHES]      (default 500 fetches)
//
// Prints one JSON object: the CPU seconds of each replay (getrusage, this
// process; decoding, book, metrics, payloads and the history: the native
// side's work for the same stream), the history's bytes at every recorded
// hour and at the end, its columns, whether any were dropped, and the time
// of one get_history answer (history_block_json, up to 1,500 columns from a
// random moment of the day) as median and maximum in ms.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "page/payloads.hpp"
#include "replay/recording_source.hpp"
#include "replay/replay.hpp"

namespace {

using namespace tapewell;

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const auto s = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return s(u.ru_utime) + s(u.ru_stime);
}

struct Run {
    double cpu_s = 0;
    std::uint64_t events = 0;
    std::vector<std::size_t> bytes_per_hour;  // the history's bytes after each recorded hour
};

// Replays `path` into `engine`, a piece at a time as the program does.
Run replay(const std::string& path, gui::ReplayEngine& engine, std::uint64_t& events) {
    Run run;
    gui::RecordingSource source;
    std::int64_t first_ns = 0;
    std::int64_t next_hour_ns = 0;
    const double start = cpu_seconds();
    source.read_file(path, [&](record::RecordView record) {
        if (const auto* f = std::get_if<record::FrameView>(&record)) {
            if (first_ns == 0) {
                first_ns = f->arrival_ns;
                next_hour_ns = first_ns + 3'600'000'000'000;
            }
            if (f->arrival_ns >= next_hour_ns) {
                run.bytes_per_hour.push_back(engine.publisher().history().bytes());
                next_hour_ns += 3'600'000'000'000;
            }
        }
        engine.add(record);
    });
    if (!source.outcome().error.empty()) {
        std::fprintf(stderr, "history_bench: %s\n", source.outcome().error.c_str());
        std::exit(1);
    }
    engine.finish();
    run.cpu_s = cpu_seconds() - start;
    run.events = events;
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: history_bench FILE [FETCHES]\n");
        return 2;
    }
    const std::string path = argv[1];
    const int fetches = argc > 2 ? std::atoi(argv[2]) : 500;

    std::uint64_t events_without = 0;
    gui::ReplayOptions without_options;
    without_options.keep_history = false;
    gui::ReplayEngine without(without_options,
                              [&](std::string_view, std::string_view) { ++events_without; });
    const Run plain = replay(path, without, events_without);

    std::uint64_t events_with = 0;
    gui::ReplayEngine with(gui::ReplayOptions{},
                           [&](std::string_view, std::string_view) { ++events_with; });
    const Run kept = replay(path, with, events_with);

    const gui::BookHistory& history = with.publisher().history();
    const auto first = history.first_ms().value_or(0);
    const auto last = history.last_ms().value_or(0);
    std::mt19937_64 random(7);
    std::uniform_int_distribution<std::int64_t> moment(first, std::max(first, last));
    std::vector<double> ms;
    std::size_t answer_bytes = 0;
    for (int i = 0; i < fetches; ++i) {
        const std::int64_t from = moment(random);
        const auto t0 = std::chrono::steady_clock::now();
        const std::string block =
            gui::history_block_json(history, with.publisher().grid(), from, from + 10 * 60 * 1000);
        const auto t1 = std::chrono::steady_clock::now();
        answer_bytes = std::max(answer_bytes, block.size());
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    const double median = ms.empty() ? 0 : ms[ms.size() / 2];
    const double worst = ms.empty() ? 0 : ms.back();

    // The whole day at 60 s per pixel column, as the zoomed-out map asks for
    // it: the best of five.
    double day_ms = 0;
    std::size_t day_bytes = 0;
    for (int i = 0; i < 5; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        const std::string block = gui::history_block_json(history, with.publisher().grid(), first,
                                                          last, gui::kMaxHistoryColumns, 60'000);
        const double took =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count();
        day_ms = i == 0 ? took : std::min(day_ms, took);
        day_bytes = block.size();
    }

    std::printf("{\"cpu_s_without\":%.3f,\"cpu_s_with\":%.3f,\"events_without\":%llu,", plain.cpu_s,
                kept.cpu_s, static_cast<unsigned long long>(plain.events));
    std::printf("\"events_with\":%llu,\"history_mib\":%.2f,\"columns\":%zu,\"dropped\":%llu,",
                static_cast<unsigned long long>(kept.events),
                static_cast<double>(history.bytes()) / (1 << 20), history.columns(),
                static_cast<unsigned long long>(history.dropped_columns()));
    std::printf("\"hours\":%.2f,\"mib_per_hour\":[", static_cast<double>(last - first) / 3.6e6);
    for (std::size_t i = 0; i < kept.bytes_per_hour.size(); ++i) {
        std::printf("%s%.2f", i ? "," : "",
                    static_cast<double>(kept.bytes_per_hour[i]) / (1 << 20));
    }
    std::printf("],\"fetch_ms_median\":%.3f,\"fetch_ms_max\":%.3f,\"fetch_max_kib\":%.1f,", median,
                worst, static_cast<double>(answer_bytes) / 1024);
    std::printf("\"day_60s_ms\":%.3f,\"day_60s_kib\":%.1f}\n", day_ms,
                static_cast<double>(day_bytes) / 1024);
    return 0;
}
