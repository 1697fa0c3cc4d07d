// What the replay tells its observer (replay_observer.hpp), held against the
// replay itself: a book rebuilt from nothing but the observed rows and resets
// has the best prices of every depth-update and ends as the engine's book;
// every trade shown and every depth-update is observed once, with its
// record's arrival time; resets carry their reason. On recordings with and
// without recorded ticks, with 317, a depth change, a depth swap, a
// resubscribe after 1101 (on its stop tick or not), a reconnect and another
// symbol on the same connection.
#include "replay/replay_observer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "page/payloads.hpp"
#include "record/reader.hpp"
#include "replay/recording_source.hpp"
#include "replay/replay.hpp"
#include "unit/replay_recording.hpp"

namespace {

using namespace tapewell;
using namespace replay_test;

// A book kept from the observed records alone, by the book's own rules.
class Model final : public gui::ReplayObserver {
  public:
    void depth_row(const DepthUpdate& row, std::int64_t arrival_ns, std::uint32_t) override {
        arrivals.push_back(arrival_ns);
        auto& rows = row.side == DepthSide::Bid ? bids : asks;
        if (row.operation == DepthOperation::Delete || row.size == 0) {
            rows.erase(row.position);
        } else if (row.size > 0 && row.position >= 0 && row.position < DepthBook::kMaxPositions) {
            rows[row.position] = row.price;
        }
    }
    void book_reset(gui::BookReset reset, std::int64_t, std::uint32_t) override {
        bids.clear();
        asks.clear();
        resets += std::string(resets.empty() ? "" : " ") + gui::to_text(reset);
    }
    void trade(const gui::ObservedTrade& t) override { trades.emplace_back(t.arrival_ns, t.side); }
    void published(std::int64_t, const gui::DepthUpdatePayload& p) override {
        ++publishes;
        if (p.update_count == 0 && p.bids.empty() && p.asks.empty()) return;  // an empty ladder
        EXPECT_EQ(p.best_bid, best(bids, true)) << "publish " << publishes;
        EXPECT_EQ(p.best_ask, best(asks, false)) << "publish " << publishes;
    }

    static std::optional<double> best(const std::map<int, double>& rows, bool highest) {
        std::optional<double> b;
        for (const auto& [pos, price] : rows) {
            if (!b || (highest ? price > *b : price < *b)) b = price;
        }
        return b;
    }

    std::map<int, double> bids;
    std::map<int, double> asks;
    std::vector<std::int64_t> arrivals;
    std::vector<std::pair<std::int64_t, gui::TradeSide>> trades;
    std::uint64_t publishes = 0;
    std::string resets;
};

std::map<int, double> rows_of(const DepthBook::Side& side) {
    std::map<int, double> out;
    for (const auto& e : side) out[e.position] = e.row.price;
    return out;
}

struct Case {
    const char* name;
    std::function<void(Recording&)> make;
    const char* resets;
    std::vector<std::int64_t> arrivals;  // ms after kT0 of the rows applied
};

TEST(ReplayObserver, SeesWhatTheReplayAppliesAndPublishes) {
    const std::int64_t t1 = kT0 + 300 * kMs;
    const std::vector<Case> cases{
        {"a 317 between rows, on the file's clock",
         [](Recording& r) {
             r.connect(kT0).depth(kT0 + 10 * kMs, 0, 100.0).depth(kT0 + 10 * kMs, 1, 99.0);
             r.error(kT0 + 20 * kMs, kDepthId, 317, "Market depth data has been RESET");
             r.depth(kT0 + 30 * kMs, 0, 98.0).trade(kT0 + 40 * kMs, 98.0);
             r.depth(kT0 + 150 * kMs, 1, 100.5, 0);
         },
         "connect 317",
         {10, 10, 30, 150}},
        {"a depth change and a reconnect",
         [t1](Recording& r) {
             r.connect(kT0).depth(kT0 + 10 * kMs, 0).depth(kT0 + 20 * kMs, 1, 99.0);
             r.segment(t1, 17, 0, kDetailsId + 1, kTicksId);
             r.depth(t1 + 10 * kMs, 0, 100.2, 1, 0, 100, kDetailsId + 1).trade(t1 + 20 * kMs);
             r.segment(t1 + 300 * kMs, 10, 0);
             r.depth(t1 + 310 * kMs, 3, 97.0).depth(t1 + 320 * kMs, 3, 0, 1, 2);
         },
         "connect depth-change reconnect",
         {10, 20, 310, 610, 620}},
        {"a depth swap on recorded ticks",
         [t1](Recording& r) {
             r.with_ticks().connect(kT0);
             r.depth(kT0 + 1 * kMs, 0, 100.0, 1).depth(kT0 + 2 * kMs, 0, 100.5, 0);
             r.tick(kT0 + 100 * kMs, 2);
             r.depth(kT0 + 110 * kMs, 1, 99.0, 1).trade(kT0 + 120 * kMs, 100.5);
             r.depth_swap(kT0 + 150 * kMs, 3, {3});
             r.depth(kT0 + 160 * kMs, 2, 98.0, 1);  // dropped live
             r.trade(kT0 + 170 * kMs, 100.0).tick(kT0 + 200 * kMs, 0, {0});
             r.segment(t1, 17, 0, kDetailsId + 1, kTicksId);
             r.trade(t1 + 5 * kMs, 100.5);
             r.depth(t1 + 10 * kMs, 0, 100.2, 1, 0, 100, kDetailsId + 1);
             r.tick(t1 + 100 * kMs, 1, {0});
         },
         "connect depth-change",
         {1, 2, 110, 310}},
        {"a resubscribe on its stop tick, a 317 between ticks",
         [t1](Recording& r) {
             r.with_stops().connect(kT0);
             r.depth(kT0 + 1 * kMs, 0, 100.0, 1).tick(kT0 + 100 * kMs, 1);
             r.trade(kT0 + 110 * kMs, 100.5).trade(kT0 + 120 * kMs, 99.0);
             r.error(kT0 + 130 * kMs, -1, 1101, "Connectivity restored - data lost");
             r.depth(kT0 + 140 * kMs, 1, 99.0, 1);  // still queued: dropped
             r.stop(kT0 + 150 * kMs, 1, {1});
             r.segment(t1, 10, 0, 1005, 1006);
             r.depth(t1 + 10 * kMs, 0, 97.0, 1, 0, 100, 1005);
             r.error(t1 + 20 * kMs, 1005, 317, "Market depth data has been RESET");
             r.depth(t1 + 30 * kMs, 1, 96.0, 1, 0, 100, 1005).tick(t1 + 100 * kMs, 3);
         },
         "connect resubscribe 317",
         {1, 310, 330}},
        {"another symbol on the same connection",
         [t1](Recording& r) {
             r.connect(kT0).depth(kT0 + 10 * kMs, 0).trade(kT0 + 20 * kMs);
             r.symbol_change(t1, "MSFT", 2001, 2002, 2003);
             r.depth(t1 + 10 * kMs, 0, 400.0, 1, 0, 100, 2001);
             r.depth(t1 + 20 * kMs, 0, 400.5, 0, 0, 100, 2001).trade(t1 + 30 * kMs, 400.5, 2002);
         },
         "connect symbol-change",
         {10, 310, 320}},
        {"a resubscribe on the file's clock",
         [](Recording& r) {
             r.connect(kT0).depth(kT0 + 10 * kMs, 0);
             r.error(kT0 + 160 * kMs, -1, 1101, "Connectivity restored - data lost");
             r.depth(kT0 + 170 * kMs, 0, 100.0, 1, 0, 100, kDepthId);  // the old request
             r.depth(kT0 + 180 * kMs, 0, 97.0, 1, 0, 100, 1005);
             r.trade(kT0 + 190 * kMs, 97.0, 1006);
         },
         "connect resubscribe",
         {10, 180}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recording rec;
        c.make(rec);
        const std::string bytes = rec.bytes();

        // The replay's own events, without an observer, to hold the observed against.
        std::uint64_t trades_shown = 0;
        const gui::ReplayResult plain =
            gui::replay_bytes(bytes, {}, [&](std::string_view name, std::string_view) {
                if (name == gui::kEventTradeUpdate) ++trades_shown;
            });

        Model model;
        gui::ReplayEngine engine({}, gui::EventSink{});
        engine.observe(&model);
        gui::RecordingSource source;
        source.feed(bytes, [&](const record::RecordView& r) { engine.add(r); });
        source.finish([&](const record::RecordView& r) { engine.add(r); });
        gui::finish_replay(engine, source.outcome());
        const gui::ReplayStats& st = engine.stats();

        EXPECT_EQ(st.depth_updates, plain.stats.depth_updates);  // an observer changes nothing
        EXPECT_EQ(model.publishes, st.depth_updates);
        EXPECT_EQ(model.trades.size(), trades_shown);
        EXPECT_EQ(model.resets, c.resets);
        std::vector<std::int64_t> arrivals;
        for (const std::int64_t t : model.arrivals) arrivals.push_back((t - kT0) / kMs);
        EXPECT_EQ(arrivals, c.arrivals);
        EXPECT_EQ(model.bids, rows_of(engine.publisher().book().bids()));
        EXPECT_EQ(model.asks, rows_of(engine.publisher().book().asks()));
    }
}

}  // namespace
