// The offline replay (lib/replay.hpp): a recording the input describes
// record by record (segment headers with or without publish ticks, frames
// of depth, L2 depth, trades, contract data, TWS errors and link notices, or
// arbitrary bytes, at arrival times that step forward, jump or go back, and
// the live session's publish ticks), written by the
// recording Writer in chunks the input closes, then possibly cut short or
// damaged at a byte the input picks. Besides not crashing:
//   - replaying the bytes in memory, replaying them written to a file, and
//     (for a file left whole) feeding the records straight to a ReplayEngine
//     give the same events, the same end and the same counts;
//   - a file left whole ends Whole;
//   - every event line is one JSON object {"event":...,"payload":...} whose
//     payload has the documented keys in order (depth-update with its levels
//     and pairs, trade-update, company-info, connection-status with a known
//     state), and the stats count the depth-updates and trades printed;
//   - every trade-update's size is within 0 .. kMaxTradeSize: trades of
//     other sizes (the int64 extremes, the bound + 1) are refused as live;
//   - the log lines the replay writes are well-formed;
//   - (for a file left whole) a book rebuilt from nothing but what the
//     engine's observer is told (replay_observer.hpp: rows and resets) ends
//     as the engine's book, and the observer sees every trade-update and
//     depth-update once.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/log.hpp"
#include "core/wire.hpp"
#include "fuzz/fuzz_support.hpp"
#include "page/alert_json.hpp"
#include "page/payloads.hpp"
#include "record/writer.hpp"
#include "replay/replay.hpp"
#include "replay/replay_observer.hpp"
#include "wire_server/wire_server.hpp"

namespace {

using fuzz_support::check;
using nlohmann::ordered_json;
namespace gui = tapewell::gui;
namespace rec = tapewell::record;
namespace wire = tapewell::ibkr::wire;

using Keys = std::vector<std::string>;

Keys keys_of(const ordered_json& object) {
    Keys out;
    for (const auto& item : object.items()) out.push_back(item.key());
    return out;
}

// The book as the observer is told it, by the book's rules: prices by their
// bits (a NaN row is a row), sizes as given.
class BookModel final : public gui::ReplayObserver {
  public:
    using Rows = std::map<std::int32_t, std::tuple<std::string, std::uint64_t, std::int64_t>>;

    void depth_row(const tapewell::DepthUpdate& row, std::int64_t, std::uint32_t) override {
        Rows& rows = row.side == tapewell::DepthSide::Bid ? bids : asks;
        if (row.operation == tapewell::DepthOperation::Delete || row.size == 0) {
            rows.erase(row.position);
        } else if (row.size > 0 && row.position >= 0 &&
                   row.position < tapewell::DepthBook::kMaxPositions) {
            std::uint64_t bits = 0;
            std::memcpy(&bits, &row.price, sizeof bits);
            rows[row.position] = {row.market_maker.str(), bits, row.size};
        }
    }
    void book_reset(gui::BookReset, std::int64_t, std::uint32_t) override {
        bids.clear();
        asks.clear();
    }
    void trade(const gui::ObservedTrade&) override { ++trades; }
    void published(std::int64_t, const gui::DepthUpdatePayload&) override { ++publishes; }

    static Rows rows_of(const tapewell::DepthBook::Side& side) {
        Rows out;
        for (const auto& e : side) {
            std::uint64_t bits = 0;
            std::memcpy(&bits, &e.row.price, sizeof bits);
            out[e.position] = {e.row.market_maker.str(), bits, e.row.size};
        }
        return out;
    }

    Rows bids;
    Rows asks;
    std::uint64_t trades = 0;
    std::uint64_t publishes = 0;
};

// One printed event line, checked against the documented payloads.
void check_event_line(const std::string& line, std::uint64_t& depth_updates,
                      std::uint64_t& trades) {
    check(line.find('\n') == std::string::npos);
    const auto j = ordered_json::parse(line, nullptr, false);
    check(j.is_object() && keys_of(j) == Keys{"event", "payload"} && j["event"].is_string());
    const std::string name = j["event"].get<std::string>();
    const auto& p = j["payload"];
    check(p.is_object());
    if (name == gui::kEventDepthUpdate) {
        ++depth_updates;
        check(keys_of(p) == Keys{"bids", "asks", "spread", "best_bid", "best_ask", "update_count",
                                 "pressure", "pressure_z", "cumulative_delta", "upticks",
                                 "downticks", "vol_delta"});
        for (const auto* side : {&p["bids"], &p["asks"]}) {
            check(side->is_array());
            for (const auto& level : *side) {
                check(keys_of(level) == Keys{"price", "total_size", "exchanges"});
                for (const auto& pair : level["exchanges"]) {
                    check(pair.is_array() && pair.size() == 2 && pair[0].is_string() &&
                          pair[1].is_number_integer());
                }
            }
        }
        check(p["update_count"].is_number_unsigned());
    } else if (name == gui::kEventTradeUpdate) {
        ++trades;
        check(keys_of(p) == Keys{"time", "price", "size", "exchange", "side"});
        check(p["time"].is_string() && p["time"].get<std::string>().size() == 8);
        check(p["size"].is_number_integer());
        const auto size = p["size"].get<std::int64_t>();
        check(size >= 0 && size <= gui::kMaxTradeSize);
    } else if (name == gui::kEventCompanyInfo) {
        check(keys_of(p) == Keys{"long_name", "industry", "category", "time_zone"});
    } else if (name == gui::kEventConnectionStatus) {
        check(keys_of(p) == Keys{"connected", "symbol", "ibkr_rows", "state", "reason", "attempt",
                                 "tape", "data_notice", "delayed", "endpoint"});
        const std::string state = p["state"].get<std::string>();
        check(state == "connecting" || state == "live" || state == "stale" || state == "halted" ||
              state == "reconnecting" || state == "disconnected");
        check(p["connected"].get<bool>() ==
              (state == "live" || state == "stale" || state == "halted"));
    } else {
        check(name == gui::kEventHeatmapColumn || name == gui::kEventVolumeProfile ||
              name == gui::kEventHalt || name == gui::kEventAlert);
    }
}

struct Run {
    std::vector<std::string> lines;
    gui::ReplayResult result;
};

gui::EventSink collect(std::vector<std::string>& lines) {
    return [&lines](std::string_view name, std::string_view payload) {
        std::string line;
        gui::append_event_line(line, name, payload);
        lines.push_back(std::move(line));
    };
}

bool same_stats(const gui::ReplayStats& a, const gui::ReplayStats& b) {
    return a.segments == b.segments && a.frames == b.frames && a.depth_records == b.depth_records &&
           a.trades == b.trades && a.trades_refused == b.trades_refused &&
           a.depth_updates == b.depth_updates && a.malformed == b.malformed;
}

bool same_run(const Run& a, const Run& b) {
    return a.lines == b.lines && a.result.end == b.result.end &&
           a.result.offset == b.result.offset && a.result.error == b.result.error &&
           same_stats(a.result.stats, b.result.stats);
}

// The bytes written to an anonymous file and replayed from its path.
Run replay_through_file(std::string_view bytes, const gui::ReplayOptions& options) {
    Run run;
    const int fd = memfd_create("replay_fuzz", MFD_CLOEXEC);
    check(fd >= 0);
    for (std::size_t off = 0; off < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        check(n > 0);
        off += static_cast<std::size_t>(n);
    }
    run.result =
        gui::replay_file("/proc/self/fd/" + std::to_string(fd), options, collect(run.lines));
    ::close(fd);
    return run;
}

// The recording the input describes.
class Describer {
  public:
    explicit Describer(FuzzedDataProvider& in) : in_(in) {}

    rec::SegmentHeader header() {
        rec::SegmentHeader h;
        h.server_version = in_.ConsumeBool() ? 176 : in_.ConsumeIntegralInRange(100, 200);
        h.symbol = in_.ConsumeBool() ? "AAPL" : in_.ConsumeRandomLengthString(8);
        h.rows = in_.ConsumeIntegralInRange(0, 20);
        h.depth_req_id = in_.ConsumeIntegralInRange(0, 3);
        h.ticks_req_id = in_.ConsumeIntegralInRange(0, 4);
        h.details_req_id = in_.ConsumeBool() ? 0 : in_.ConsumeIntegralInRange(0, 5);
        h.started_ns = now_;
        h.publish_ticks = in_.ConsumeBool();
        h.stop_ticks = h.publish_ticks && in_.ConsumeBool();
        version_ = h.server_version;
        depth_frames_ = 0;
        return h;
    }

    // A publish tick of the live session: mostly what the frames so far
    // allow, sometimes counts no live session could have written.
    rec::PublishTick tick() {
        rec::PublishTick t;
        t.tick_ns = arrival();
        t.depth_records = in_.ConsumeIntegralInRange<std::uint64_t>(0, depth_frames_ + 2);
        const int trades = in_.ConsumeIntegralInRange(0, 3);
        std::uint64_t at = 0;
        for (int i = 0; i < trades; ++i) {
            at = in_.ConsumeIntegralInRange<std::uint64_t>(at, t.depth_records + 1);
            t.trade_depths.push_back(at);
        }
        t.kind = static_cast<rec::PublishTick::Kind>(in_.ConsumeIntegralInRange(0, 2));
        return t;
    }

    std::int64_t arrival() {
        switch (in_.ConsumeIntegralInRange(0, 7)) {
            case 0:
                now_ = in_.ConsumeIntegral<std::int64_t>();  // anywhere, the extremes included
                break;
            case 1:
                step(-in_.ConsumeIntegralInRange<std::int64_t>(0, 1'000'000'000));
                break;
            default:
                step(in_.ConsumeIntegralInRange<std::int64_t>(0, 300'000'000));
                break;
        }
        return now_;
    }

    // A request id: mostly one of the segment's, sometimes one it adopts.
    int req_id() { return in_.ConsumeIntegralInRange(-1, 6); }

    std::string payload() {
        switch (in_.ConsumeIntegralInRange(0, 7)) {
            case 0:
            case 1: {
                wire::DepthRecord d;
                d.req_id = req_id();
                d.position = in_.ConsumeIntegralInRange(-1, 6);
                d.market_maker = in_.ConsumeBool() ? "NSDQ" : in_.ConsumeRandomLengthString(6);
                d.operation = in_.ConsumeIntegralInRange(0, 2);
                d.side = in_.ConsumeIntegralInRange(0, 1);
                d.price = 100.0 + in_.ConsumeIntegralInRange(-20, 20) * 0.01;
                d.size = in_.ConsumeIntegralInRange(-1, 500);
                d.is_smart_depth = true;
                ++depth_frames_;
                return frame(in_.ConsumeBool() ? wire::encode_market_depth_l2(version_, d)
                                               : wire::encode_market_depth(d));
            }
            case 2: {
                wire::TickByTick t;
                t.req_id = req_id();
                t.tick_type = in_.ConsumeIntegralInRange(1, 4);
                t.time = in_.ConsumeIntegral<std::int64_t>() % 4'000'000'000;
                t.price = 100.0 + in_.ConsumeIntegralInRange(-20, 20) * 0.01;
                // -1 stands for a size the publish step refuses, or one at its bound.
                static constexpr double kEdges[] = {-1e19, 1e19, -1, -0.5, 1e9, 1e9 + 1, 4.6e18};
                t.size = in_.ConsumeIntegralInRange(-1, 500);
                if (t.size < 0) t.size = in_.PickValueInArray(kEdges);
                t.exchange = "ARCA";
                return frame(wire::encode_tick_by_tick(t));
            }
            case 3: {
                wire::FullContractDetails c;
                c.req_id = req_id();
                c.symbol = "AAPL";
                c.long_name = in_.ConsumeRandomLengthString(12);
                c.industry = "Technology";
                c.category = "Computers";
                c.min_tick = in_.ConsumeBool() ? 0.01 : in_.ConsumeFloatingPoint<double>();
                // Rule ids for SMART: the sub-dollar rule, a cent rule, or
                // something that is not an id.
                static constexpr const char* kRuleIds[] = {"239", "26", "0", "x", "", "-5"};
                c.valid_exchanges = "SMART,ISLAND";
                c.market_rule_ids = std::string(in_.PickValueInArray(kRuleIds)) + ",26";
                return frame(wire::encode_contract_data(version_, c));
            }
            case 6: {
                // A market rule: well formed, or any bands at all.
                wire::MarketRule rule;
                rule.market_rule_id = in_.ConsumeBool() ? 239 : in_.ConsumeIntegralInRange(-1, 300);
                const int bands = in_.ConsumeIntegralInRange(0, 4);
                for (int i = 0; i < bands; ++i) {
                    const bool plain = in_.ConsumeBool();
                    rule.increments.push_back(
                        {plain ? i : in_.ConsumeFloatingPoint<double>(),
                         plain ? (i == 0 ? 0.0001 : 0.01) : in_.ConsumeFloatingPoint<double>()});
                }
                return frame(wire::encode_market_rule(rule));
            }
            case 4:
                return frame(wire::encode_contract_data_end(req_id()));
            case 5: {
                static constexpr int kCodes[] = {317,  1100, 1101, 1102, 2103, 2104,  2105, 2106,
                                                 2108, 2110, 309,  200,  322,  10197, 366,  162};
                wire::ErrorMsg e;
                e.id = req_id();
                e.code =
                    in_.ConsumeBool() ? in_.PickValueInArray(kCodes) : in_.ConsumeIntegral<int>();
                e.message = in_.ConsumeRandomLengthString(16);
                return frame(wire::encode_error_msg(version_, e));
            }
            default:
                return in_.ConsumeRandomLengthString(64);
        }
    }

  private:
    // Times wrap around at the ends of the range, as any 64-bit value may
    // stand in a file.
    void step(std::int64_t by) {
        now_ = static_cast<std::int64_t>(static_cast<std::uint64_t>(now_) +
                                         static_cast<std::uint64_t>(by));
    }

    static std::string frame(const tapewell::Result<std::string>& f) {
        return f.ok() ? f->substr(4) : std::string("4\0", 2);
    }

    FuzzedDataProvider& in_;
    std::int64_t now_ = 1'700'000'000'000'000'000;
    int version_ = 176;
    std::uint64_t depth_frames_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The replay's warnings go to memory, not to the terminal, and are checked.
    static tapewell::log::Capture log_lines(false);
    log_lines.clear();

    FuzzedDataProvider in(data, size);
    gui::ReplayOptions options;
    options.depth = in.ConsumeIntegralInRange<std::uint64_t>(0, 12);
    options.heatmap = in.ConsumeBool();

    Describer describe(in);
    std::vector<rec::Record> records;
    rec::Writer writer(1);
    std::string bytes;
    records.emplace_back(describe.header());
    check(writer.add(records.back()).ok());
    while (in.remaining_bytes() > 2) {
        switch (in.ConsumeIntegralInRange(0, 15)) {
            case 0:
                records.emplace_back(describe.header());
                break;
            case 1:
                writer.flush();  // the chunks a longer recording would have
                continue;
            case 2:
                records.emplace_back(describe.tick());
                break;
            default: {
                const std::int64_t t = describe.arrival();
                records.emplace_back(rec::Frame{t, describe.payload()});
                break;
            }
        }
        // A symbol too long, a tick the format cannot hold: a writer refuses them.
        if (!writer.add(records.back()).ok()) records.pop_back();
    }
    writer.flush();
    bytes = writer.take_bytes();

    // Cut short, damaged, or whole.
    bool whole = true;
    switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0:
            bytes.resize(in.ConsumeIntegralInRange<std::size_t>(0, bytes.size()));
            whole = false;
            break;
        case 1:
            if (!bytes.empty()) {
                bytes[in.ConsumeIntegralInRange<std::size_t>(0, bytes.size() - 1)] ^=
                    static_cast<char>(in.ConsumeIntegralInRange(1, 255));
            }
            whole = false;
            break;
        default:
            break;
    }

    Run in_memory;
    in_memory.result = gui::replay_bytes(bytes, options, collect(in_memory.lines));
    const Run from_file = replay_through_file(bytes, options);
    check(same_run(in_memory, from_file));

    if (whole) {
        check(in_memory.result.end == gui::ReplayEnd::Whole);
        Run direct;
        gui::ReplayEngine engine(options, collect(direct.lines));
        BookModel model;
        engine.observe(&model);
        for (const auto& r : records) engine.add(r);
        engine.finish();
        check(direct.lines == in_memory.lines &&
              same_stats(engine.stats(), in_memory.result.stats));
        check(model.bids == BookModel::rows_of(engine.publisher().book().bids()) &&
              model.asks == BookModel::rows_of(engine.publisher().book().asks()));
        check(model.trades == engine.stats().trades &&
              model.publishes == engine.stats().depth_updates);
    }

    std::uint64_t depth_updates = 0;
    std::uint64_t trades = 0;
    for (const auto& line : in_memory.lines) check_event_line(line, depth_updates, trades);
    if (depth_updates != in_memory.result.stats.depth_updates ||
        trades != in_memory.result.stats.trades) {
        std::fprintf(
            stderr, "printed %llu depth-updates and %llu trades; stats say %llu and %llu\n",
            static_cast<unsigned long long>(depth_updates), static_cast<unsigned long long>(trades),
            static_cast<unsigned long long>(in_memory.result.stats.depth_updates),
            static_cast<unsigned long long>(in_memory.result.stats.trades));
        for (const auto& line : in_memory.lines) std::fprintf(stderr, "%s\n", line.c_str());
    }
    check(depth_updates == in_memory.result.stats.depth_updates &&
          trades == in_memory.result.stats.trades);
    fuzz_support::check_log_text(log_lines.text());
    return 0;
}
