// The book's history at a coarse time step: cells averaged over their time,
// trades merged per price and side, quiet stretches, the live cells of the
// publish step, get_history's cells and the steps the settings accept.
#include "publish/column_fold.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "page/payloads.hpp"
#include "publish/publisher.hpp"
#include "settings/settings.hpp"

namespace {

using namespace tapewell;
using namespace tapewell::gui;

HistoryColumn col(std::int64_t t, std::vector<HistoryLevel> bids, std::vector<HistoryLevel> asks,
                  std::vector<HistoryTrade> trades = {}, HistoryMark mark = HistoryMark::None) {
    HistoryColumn c;
    c.time_ms = t;
    c.bids = std::move(bids);
    c.asks = std::move(asks);
    if (!c.bids.empty()) c.best_bid = c.bids.front().price_ticks;
    if (!c.asks.empty()) c.best_ask = c.asks.front().price_ticks;
    c.trades = std::move(trades);
    c.mark = mark;
    return c;
}

struct Folded {
    std::vector<HistoryColumn> cells;
    ColumnFolder::Sink sink() {
        return [this](const HistoryColumn& c) { cells.push_back(c); };
    }
};

TEST(ColumnFolder, CellsAverageTheirTimeMergeTradesAndKeepTheLastBestAndStrongestMark) {
    Folded out;
    ColumnFolder f(1000);
    const auto sink = out.sink();
    // 10:00:00.000 .. .250: bid 100 x 400; .250 .. 1.000: bid 100 x 800, bid 99 x 100;
    // an ask that becomes a bid at 101 (the book moved through it).
    f.add(col(10'000, {{100, 400}}, {{101, 50}}, {{10'010, 101, 30, TradeSide::Buy}}), out.sink());
    f.add(col(10'250, {{101, 20}, {100, 800}, {99, 100}}, {{102, 60}},
              {{10'300, 101, 70, TradeSide::Buy},
               {10'400, 100, 5, TradeSide::Sell},
               {10'500, 101, 1, TradeSide::None}},
              HistoryMark::Reset),
          sink);
    f.add(col(10'900, {{100, 800}}, {{101, 10}}, {}, HistoryMark::Resubscribe), sink);
    f.advance(11'000, sink);
    ASSERT_EQ(out.cells.size(), 1U);
    const HistoryColumn& c = out.cells[0];
    EXPECT_EQ(c.time_ms, 10'000);
    EXPECT_EQ(c.res_ms, 1000U);
    // 100: (400*250 + 800*650 + 800*100) / 1000 = 700; 101 as a bid 20*650/1000 = 13;
    // 99: 100*650/1000 = 65.
    EXPECT_EQ(c.bids, (std::vector<HistoryLevel>{{101, 13}, {100, 700}, {99, 65}}));
    // 101: (50*250 + 10*100) / 1000 = 13.5 -> 14; 102: 60*650/1000 = 39.
    EXPECT_EQ(c.asks, (std::vector<HistoryLevel>{{101, 14}, {102, 39}}));
    EXPECT_EQ(c.best_bid, 100);
    EXPECT_EQ(c.best_ask, 101);
    EXPECT_EQ(c.trades, (std::vector<HistoryTrade>{{10'010, 101, 100, TradeSide::Buy},
                                                   {10'400, 100, 5, TradeSide::Sell},
                                                   {10'500, 101, 1, TradeSide::None}}));
    EXPECT_EQ(c.mark, HistoryMark::Resubscribe);
}

TEST(ColumnFolder, AQuietBookMakesOneCarriedCellAndTheFirstCellCoversOnlyItsBook) {
    Folded out;
    ColumnFolder f(1000);
    const auto sink = out.sink();
    f.add(col(5'500, {{100, 200}}, {}), sink);  // rests from 5.5 s on
    f.add(col(9'250, {{100, 600}}, {}), sink);  // 3.75 s later
    f.advance(10'000, sink);
    ASSERT_EQ(out.cells.size(), 3U);
    // The first cell averages the half second the book was there.
    EXPECT_EQ(out.cells[0].time_ms, 5'000);
    EXPECT_EQ(out.cells[0].bids, (std::vector<HistoryLevel>{{100, 200}}));
    // One carried cell, then the cells up to 9 s are not repeated.
    EXPECT_EQ(out.cells[1].time_ms, 6'000);
    EXPECT_EQ(out.cells[1].bids, (std::vector<HistoryLevel>{{100, 200}}));
    EXPECT_EQ(out.cells[2].time_ms, 9'000);
    EXPECT_EQ(out.cells[2].bids,
              (std::vector<HistoryLevel>{{100, 500}}));  // (200*250+600*750)/1000

    // The cell in progress as folded so far.
    f.add(col(10'000, {{100, 100}}, {}), sink);
    f.advance(10'400, sink);
    const auto now = f.current();
    ASSERT_TRUE(now);
    EXPECT_EQ(now->time_ms, 10'000);
    EXPECT_EQ(now->bids, (std::vector<HistoryLevel>{{100, 100}}));
}

TEST(ColumnFolder, HugeSizesSaturateInsteadOfWrapping) {
    Folded out;
    ColumnFolder f(60'000);
    const std::int64_t huge = std::numeric_limits<std::int64_t>::max() / 2;
    f.add(col(0, {{1, huge}}, {},
              {{0, 1, huge, TradeSide::Buy},
               {1, 1, huge, TradeSide::Buy},
               {2, 1, huge, TradeSide::Buy}}),
          out.sink());
    f.advance(60'000, out.sink());
    ASSERT_EQ(out.cells.size(), 1U);
    ASSERT_EQ(out.cells[0].bids.size(), 1U);
    EXPECT_GT(out.cells[0].bids[0].size, 0);
    EXPECT_EQ(out.cells[0].trades[0].size, std::numeric_limits<std::int64_t>::max());
}

TEST(ColumnFolder, TheSettingsAcceptTheSameStepsAsThePublishStep) {
    for (std::int64_t s = 0; s <= 60'000; ++s) {
        ASSERT_EQ(is_time_step(s), is_heatmap_time_step(static_cast<std::uint64_t>(s))) << s;
    }
}

// A publisher with one bid level changing every 100 ms and a trade each tick.
TEST(Publisher, ACoarseStepShowsFinishedCellsAndTheCellInProgressOncePerSecond) {
    Publisher p("AAPL");
    p.set_column_step(5000);
    std::vector<std::pair<HistoryColumn, bool>> shown;
    for (std::int64_t t = 100'000; t < 112'000; t += 100) {
        p.apply(DepthUpdate{0, "NSDQ", DepthOperation::Insert, DepthSide::Bid, 100.0,
                            100 + (t / 100) % 3});
        ASSERT_TRUE(p.add_trade(ibkr::TradeUpdate{"", 100.0, 10, "ARCA"}, t));
        const auto tick = p.tick(t, 10);
        if (!tick.cells) continue;
        for (std::size_t i = 0; i < p.cells().size(); ++i) {
            shown.emplace_back(p.cells()[i], p.last_cell_partial() && i + 1 == p.cells().size());
        }
    }
    std::vector<std::int64_t> finals;
    int partials = 0;
    for (const auto& [c, partial] : shown) {
        EXPECT_EQ(c.res_ms, 5000U);
        if (partial) {
            ++partials;
        } else {
            finals.push_back(c.time_ms);
            // Every trade of a finished cell, merged: 50 ticks x 10 shares.
            ASSERT_EQ(c.trades.size(), 1U);
            EXPECT_EQ(c.trades[0].size, 500);
        }
    }
    EXPECT_EQ(finals, (std::vector<std::int64_t>{100'000, 105'000}));
    // 12 s of ticks: about one partial cell a second, never one per tick.
    EXPECT_GE(partials, 10);
    EXPECT_LE(partials, 13);
}

TEST(History, GetHistoryAtACoarseStepAnswersFewCellsWithTheirStep) {
    Publisher p("AAPL");
    for (std::int64_t t = 0; t < 600'000; t += 100) {
        p.apply(DepthUpdate{0, "NSDQ", DepthOperation::Insert, DepthSide::Ask,
                            10.0 + static_cast<double>(t / 60'000) * 0.01, 300});
        p.tick(t, 10);
    }
    const auto block = nlohmann::json::parse(
        history_block_json(p.history(), p.grid(), 0, 600'000, kMaxHistoryColumns, 60'000));
    EXPECT_EQ(block["step_ms"], 60'000);
    ASSERT_EQ(block["columns"].size(), 10U);
    EXPECT_EQ(block["columns"][3]["time_ms"], 180'000);
    EXPECT_EQ(block["columns"][3]["res_ms"], 60'000);
    EXPECT_EQ(block["columns"][3]["best_ask"], 10.03);
    EXPECT_TRUE(block["next_ms"].is_null());
    // Cut short: next_ms is where the next cell starts.
    const auto cut =
        nlohmann::json::parse(history_block_json(p.history(), p.grid(), 0, 600'000, 4, 60'000));
    ASSERT_EQ(cut["columns"].size(), 4U);
    EXPECT_EQ(cut["next_ms"], 240'000);
}

}  // namespace
