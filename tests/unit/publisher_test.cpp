// The publish step on its own, no runtime: the tick rule, the aggressor side
// of trades, the history's columns, their coarsening and budget, the marks of
// a reset or a new book, the volume profile, and the history's JSON blocks.
#include "publish/publisher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "page/payloads.hpp"

namespace {

using namespace tapewell;
using namespace tapewell::gui;
using json = nlohmann::ordered_json;

DepthUpdate row(DepthSide side, int position, double price, std::int64_t size,
                DepthOperation op = DepthOperation::Insert) {
    return DepthUpdate{position, "NSDQ", op, side, price, size};
}

ibkr::TradeUpdate trade(double price, std::int64_t size = 100) {
    return ibkr::TradeUpdate{"14:30:00", price, size, "ARCA"};
}

std::vector<HistoryColumn> all_columns(const BookHistory& h) {
    std::vector<HistoryColumn> out;
    h.scan(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
           [&](const HistoryColumn& c) {
               out.push_back(c);
               return true;
           });
    return out;
}

TEST(TradeSide, LeeReadyCases) {
    struct Case {
        const char* name;
        std::optional<double> bid, ask;
        std::vector<double> before;  // earlier trades, same book
        double price;
        TradeSide want;
    };
    const auto B = TradeSide::Buy, S = TradeSide::Sell, N = TradeSide::None;
    const Case cases[] = {
        {"at the ask", 10.00, 10.02, {}, 10.02, B},
        {"above the ask", 10.00, 10.02, {}, 10.05, B},
        {"at the bid", 10.00, 10.02, {}, 10.00, S},
        {"below the bid", 10.00, 10.02, {}, 9.97, S},
        {"inside, no earlier trade", 10.00, 10.02, {}, 10.01, N},
        {"inside, uptick", 10.00, 10.04, {10.01}, 10.02, B},
        {"inside, downtick", 10.00, 10.04, {10.03}, 10.02, S},
        {"inside, zero tick after a sell", 10.00, 10.04, {10.03, 10.02}, 10.02, S},
        {"inside, zero tick after a buy", 10.00, 10.04, {10.01, 10.02}, 10.02, B},
        {"empty book", std::nullopt, std::nullopt, {10.00}, 10.05, N},
        {"only asks, below them: tick rule", std::nullopt, 10.02, {10.00}, 10.01, B},
        {"only bids, at the bid", 10.00, std::nullopt, {}, 10.00, S},
        {"crossed book: at or above the ask first", 10.02, 10.00, {}, 10.01, B},
        {"not a finite price", 10.00, 10.02, {}, std::numeric_limits<double>::quiet_NaN(), N},
    };
    for (const auto& c : cases) {
        SideClassifier sides;
        for (const double p : c.before) (void)sides.classify(p, c.bid, c.ask);
        EXPECT_EQ(sides.classify(c.price, c.bid, c.ask), c.want) << c.name;
    }
}

TEST(Publisher, TickPublishesChangesOnlyAndSidesComeFromTheBookAtTheTrade) {
    Publisher p("AAPL");
    EXPECT_FALSE(p.tick(0, 7).depth_update);
    EXPECT_FALSE(p.tick(100, 7).column);

    p.apply(row(DepthSide::Bid, 0, 10.00, 300));
    p.apply(row(DepthSide::Ask, 0, 10.02, 200));
    EXPECT_EQ(p.add_trade(trade(10.02, 500), 150), TradeSide::Buy);
    // The ask goes: the same price now trades inside an empty ask side.
    p.apply(row(DepthSide::Ask, 0, 10.02, 0, DepthOperation::Delete));
    EXPECT_EQ(p.add_trade(trade(10.00, 200), 160), TradeSide::Sell);
    const auto t = p.tick(200, 7);
    EXPECT_TRUE(t.depth_update);
    EXPECT_TRUE(t.column);
    EXPECT_EQ(p.depth_payload().vol_delta, 300);
    EXPECT_EQ(p.depth_payload().update_count, 3u);
    EXPECT_EQ(p.column().trades.size(), 2u);

    // A trade alone makes a column, not a depth-update.
    EXPECT_EQ(p.add_trade(trade(9.99, 50), 250), TradeSide::Sell);
    const auto t2 = p.tick(300, 7);
    EXPECT_FALSE(t2.depth_update);
    EXPECT_TRUE(t2.column);
    EXPECT_EQ(p.vol_delta(), 250);
    EXPECT_FALSE(p.tick(400, 7).column);

    // The JSON keys of the trade-update and the new depth-update key.
    EXPECT_EQ(to_json(trade(10.02), TradeSide::Buy),
              R"({"time":"14:30:00","price":10.02,"size":100,"exchange":"ARCA","side":"buy"})");
    EXPECT_NE(to_json(p.depth_payload()).find(R"("downticks":0,"vol_delta":300})"),
              std::string::npos);
}

ibkr::TradeUpdate past(std::int64_t unix_s, double price, std::int64_t size = 100) {
    ibkr::TradeUpdate t{"14:29:00", price, size, "ARCA"};
    t.backfill = true;
    t.unix_s = unix_s;
    return t;
}

// Back-filled prints met no book: the tick rule alone gives their side
// (a book resting now does not), they count in vol_delta and the profile
// once, and the history holds them at their own seconds before the book's
// first column, which book_from_ms names. A print not older than the book's
// history joins the next column. The trade-update and the history say
// "backfill" last; live trades do not carry the key.
TEST(Publisher, BackfilledPrintsTakeTheTickRuleAndTheirOwnTimesBeforeTheBook) {
    Publisher p("AAPL");
    p.apply(row(DepthSide::Bid, 0, 10.00, 300));
    p.apply(row(DepthSide::Ask, 0, 10.02, 200));
    const std::int64_t t0 = 1'700'000'000;  // seconds
    // 10.05 is above the ask now, yet only the tick rule decides.
    EXPECT_EQ(p.add_trade(past(t0, 10.05), 0), TradeSide::None);
    EXPECT_EQ(p.add_trade(past(t0, 10.04, 200), 0), TradeSide::Sell);
    EXPECT_EQ(p.add_trade(past(t0 + 2, 10.04, 50), 0), TradeSide::Sell);
    EXPECT_EQ(p.add_trade(past(t0 + 3, 10.06, 400), 0), TradeSide::Buy);
    EXPECT_EQ(p.add_trade(past(t0 + 3, 0, 0), 0), std::nullopt);  // an old halt: no trace
    EXPECT_EQ(p.vol_delta(), 400 - 250);
    const std::int64_t live_ms = (t0 + 10) * 1000;
    const auto tick = p.tick(live_ms, 7);
    EXPECT_TRUE(tick.backfill);
    EXPECT_TRUE(tick.column);
    EXPECT_FALSE(p.halted());

    // The live tick rule goes on from the last back-filled price.
    EXPECT_EQ(p.add_trade(trade(10.01), live_ms + 50), TradeSide::Sell);
    // A late back-fill print of the book's own time joins the next column.
    EXPECT_EQ(p.add_trade(past(t0 + 10, 10.01, 70), 0), TradeSide::Sell);
    EXPECT_TRUE(p.tick(live_ms + 100, 7).column);

    const auto cols = all_columns(p.history());
    ASSERT_EQ(cols.size(), 5u);
    EXPECT_EQ(cols[0].time_ms, t0 * 1000);
    EXPECT_EQ(cols[0].res_ms, BookHistory::kCoarseResMs);
    EXPECT_TRUE(cols[0].bids.empty());
    EXPECT_FALSE(cols[0].best_bid);
    EXPECT_EQ(cols[0].trades.size(), 2u);
    EXPECT_EQ(cols[1].time_ms, (t0 + 2) * 1000);
    EXPECT_EQ(cols[1].trades.at(0),
              (HistoryTrade{(t0 + 2) * 1000, 1004, 50, TradeSide::Sell, true}));
    EXPECT_EQ(cols[2].time_ms, (t0 + 3) * 1000);
    EXPECT_EQ(cols[3].time_ms, live_ms);
    EXPECT_EQ(cols[4].trades.size(), 2u);
    EXPECT_EQ(p.history().first_ms(), t0 * 1000);
    EXPECT_EQ(p.history().book_from_ms(), live_ms);

    std::int64_t total = 0;
    for (const auto& [key, v] : p.profile().buckets()) total += v.total();
    EXPECT_EQ(total, 100 + 200 + 50 + 400 + 100 + 70);

    EXPECT_EQ(to_json(past(t0, 10.05), TradeSide::None),
              R"({"time":"14:29:00","price":10.05,"size":100,"exchange":"ARCA","side":"",)"
              R"("backfill":true})");
    const json block = json::parse(history_block_json(p.history(), p.grid(), 0, live_ms * 2));
    EXPECT_EQ(block["first_ms"], t0 * 1000);
    EXPECT_EQ(block["book_from_ms"], live_ms);
    EXPECT_EQ(block["columns"][1]["trades"][0].dump(),
              R"({"time_ms":1700000002000,"price":10.04,"size":50,"side":"sell","backfill":true})");
    EXPECT_EQ(block["columns"][4]["trades"][0].dump().find("backfill"), std::string::npos);
    EXPECT_EQ(block["columns"][4]["trades"][1]["backfill"], true);
}

// Pages asked for further back: never shown (older than the tape's rows),
// yet in vol_delta, the profile and the history before the connect's
// back-fill; the tick rule starts again with each older page; a print older
// than backfill_minutes before the newest back-filled print is dropped, and
// so is every page before any back-fill (nothing to measure the limit from).
TEST(Publisher, PagedPrintsFillTheHistoryBehindTheTapeUpToTheLimit) {
    auto page = [](std::int64_t unix_s, double price, std::int64_t size) {
        ibkr::TradeUpdate t = past(unix_s, price, size);
        t.paged = true;
        return t;
    };
    const std::int64_t t0 = 1'700'000'000;
    Publisher p("AAPL");
    p.set_backfill_minutes(10);
    EXPECT_EQ(p.add_trade(page(t0 - 60, 10.00, 5), 0), std::nullopt);  // no back-fill yet
    EXPECT_EQ(p.dropped_paged(), 1u);
    EXPECT_EQ(p.vol_delta(), 0);
    EXPECT_EQ(p.add_trade(past(t0, 10.00, 100), 0), TradeSide::None);
    EXPECT_EQ(p.add_trade(past(t0 + 1, 10.01, 100), 0), TradeSide::Buy);  // vol_delta +100
    const std::int64_t live_ms = (t0 + 5) * 1000;
    EXPECT_TRUE(p.tick(live_ms, 7).backfill);

    // The first page: up, down (its own tick rule), none shown.
    EXPECT_EQ(p.add_trade(page(t0 - 300, 9.90, 10), 0), std::nullopt);
    EXPECT_EQ(p.add_trade(page(t0 - 299, 9.95, 20), 0), std::nullopt);  // buy
    EXPECT_EQ(p.add_trade(page(t0 - 200, 9.93, 30), 0), std::nullopt);  // sell
    // An older page: its first print starts the rule again (no side), then
    // one past the limit (t0 + 1 - 600) is dropped.
    EXPECT_EQ(p.add_trade(page(t0 - 599, 9.80, 40), 0), std::nullopt);
    EXPECT_EQ(p.add_trade(page(t0 - 598, 9.70, 50), 0), std::nullopt);  // sell
    EXPECT_EQ(p.add_trade(page(t0 - 600, 9.60, 60), 0), std::nullopt);
    EXPECT_EQ(p.dropped_paged(), 2u);
    EXPECT_EQ(p.vol_delta(), 100 + 20 - 30 - 50);
    EXPECT_TRUE(p.tick(live_ms + 100, 7).backfill);

    const auto cols = all_columns(p.history());
    ASSERT_GE(cols.size(), 5u);
    EXPECT_EQ(cols[0].time_ms, (t0 - 599) * 1000);
    EXPECT_EQ(cols[0].trades.at(0),
              (HistoryTrade{(t0 - 599) * 1000, 980, 40, TradeSide::None, true}));
    EXPECT_EQ(cols[1].trades.at(0).side, TradeSide::Sell);
    EXPECT_EQ(cols[2].time_ms, (t0 - 300) * 1000);
    std::int64_t total = 0;
    for (const auto& [key, v] : p.profile().buckets()) total += v.total();
    EXPECT_EQ(total, 100 + 100 + 10 + 20 + 30 + 40 + 50);
}

// A trade's size is checked where it enters the publish step: outside
// 0 .. kMaxTradeSize it is refused and leaves no trace, neither in vol_delta,
// the side of the next trade, the column, the history nor the profile.
TEST(Publisher, TradeSizesOutsideZeroToTheBoundAreRefusedAndLeaveNoTrace) {
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::int64_t size;
        bool taken;
    };
    const Case cases[] = {
        {kMin, false}, {-1, false},           {0, true},
        {1, true},     {kMaxTradeSize, true}, {kMaxTradeSize + 1, false},
        {kMax, false},
    };
    log::Capture log_lines(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        log_lines.clear();
        Publisher p("AAPL");
        p.apply(row(DepthSide::Bid, 0, 10.00, 100));
        p.apply(row(DepthSide::Ask, 0, 10.04, 100));
        // At the bid: a sell, so its size is negated into vol_delta.
        const auto side = p.add_trade(trade(10.00, c.size), 10);
        EXPECT_EQ(side, c.taken ? std::optional(TradeSide::Sell) : std::nullopt);
        // Inside the spread: an uptick from a taken trade, nothing to go by
        // after a refused one.
        EXPECT_EQ(p.add_trade(trade(10.02, 7), 20), c.taken ? TradeSide::Buy : TradeSide::None);
        EXPECT_EQ(p.refused_trades(), c.taken ? 0u : 1u);
        EXPECT_EQ(p.vol_delta(), c.taken ? 7 - c.size : 0);

        (void)p.tick(100, 7);
        EXPECT_EQ(p.depth_payload().vol_delta, p.vol_delta());
        std::int64_t at_bid = 0;
        std::size_t held = 0;
        for (const auto& col : all_columns(p.history())) {
            for (const auto& t : col.trades) {
                ++held;
                if (t.price_ticks == 1000) at_bid += t.size;
            }
        }
        EXPECT_EQ(held, c.taken ? 2u : 1u);
        EXPECT_EQ(at_bid, c.taken ? c.size : 0);
        std::int64_t sold = 0;
        for (const auto& [key, volume] : p.profile().buckets()) {
            if (key == 1000) sold = volume.sell;
        }
        EXPECT_EQ(sold, c.taken ? c.size : 0);
        // One line for the refused trade, naming the symbol and the size.
        const std::string lines = log_lines.text();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), c.taken ? 0 : 1) << lines;
        if (!c.taken) {
            EXPECT_NE(lines.find("AAPL"), std::string::npos) << lines;
            EXPECT_NE(lines.find("size " + std::to_string(c.size)), std::string::npos) << lines;
        }
    }

    // One warning per book (a connection, a resubscribe), every refusal counted.
    log_lines.clear();
    Publisher p("AAPL");
    (void)p.add_trade(trade(10.00, -1), 1);
    (void)p.add_trade(trade(10.00, kMin), 2);
    p.clear_book();  // TWS 317: the same connection
    (void)p.add_trade(trade(10.00, kMax), 3);
    const auto lines_now = [&] {
        const std::string text = log_lines.text();
        return std::count(text.begin(), text.end(), '\n');
    };
    EXPECT_EQ(lines_now(), 1);
    p.new_book(HistoryMark::Reconnect);
    (void)p.add_trade(trade(10.00, -5), 4);
    EXPECT_EQ(lines_now(), 2) << log_lines.text();
    EXPECT_EQ(p.refused_trades(), 4u);
    p.start_session("MSFT");
    EXPECT_EQ(p.refused_trades(), 0u);
}

TEST(Publisher, ColumnHoldsTheWholeBookOnTheTickGrid) {
    Publisher p("AAPL");
    p.set_tick(0.05);
    for (int i = 0; i < 30; ++i) {
        p.apply(row(DepthSide::Bid, i, 100.00 - 0.05 * i, 100 + i));
        p.apply(row(DepthSide::Ask, i, 100.05 + 0.05 * i, 200));
    }
    // Two rows that round to one grid price are summed there.
    p.apply(row(DepthSide::Bid, 30, 98.4999, 1));
    p.apply(row(DepthSide::Bid, 31, 98.5001, 2));
    (void)p.tick(100, 5);
    EXPECT_EQ(p.depth_payload().bids.size(), 5u);  // the ladder: the display depth
    const HistoryColumn& c = p.column();
    ASSERT_EQ(c.asks.size(), 30u);  // the column: every level
    ASSERT_EQ(c.bids.size(), 31u);
    EXPECT_EQ(c.bids.front(), (HistoryLevel{2000, 100}));
    EXPECT_EQ(c.bids.back(), (HistoryLevel{1970, 3}));
    EXPECT_EQ(c.best_bid, 2000);
    EXPECT_EQ(c.best_ask, 2001);

    std::string out;
    append_heatmap_column(out, c, p.grid());
    const json j = json::parse(out);
    EXPECT_EQ(j["tick"], 0.05);
    EXPECT_EQ(j["asks"][0][0].dump(), "100.05");  // the decimal, not 2001 * 0.05
    EXPECT_EQ(j["bids"][30].dump(), "[98.5,3]");
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"time_ms", "tick", "best_bid", "best_ask", "bids",
                                              "asks", "trades", "mark"}));
}

// A market rule's bands: checked before use, and the increment that holds
// at a price.
TEST(PriceBands, AreCheckedAndGiveTheIncrementAtAPrice) {
    using ibkr::wire::MarketRule;
    using ibkr::wire::PriceIncrement;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::vector<PriceIncrement> bands;
        const char* error;  // nullptr: taken as they are
    };
    const Case cases[] = {
        {"US stock", {{0, 0.0001}, {1, 0.01}}, nullptr},
        {"one band", {{0, 0.01}}, nullptr},
        {"none", {}, "market rule 7 has no price increments"},
        {"zero increment", {{0, 0.0001}, {1, 0}}, "band 2 (low edge 1, increment 0)"},
        {"negative increment", {{0, -0.01}}, "band 1"},
        {"NaN increment", {{0, nan}}, "band 1"},
        {"infinite increment", {{0, inf}}, "band 1"},
        {"negative edge", {{-1, 0.01}}, "has a low edge that is not a price"},
        {"NaN edge", {{nan, 0.01}}, "has a low edge that is not a price"},
        {"bands not ascending",
         {{1, 0.01}, {0, 0.0001}},
         "does not start above the band before it"},
        {"equal edges", {{0, 0.01}, {0, 0.0001}}, "does not start above the band before it"},
    };
    for (const Case& c : cases) {
        const auto bands = ibkr::price_bands_of(MarketRule{7, c.bands});
        if (c.error == nullptr) {
            ASSERT_TRUE(bands.ok()) << c.name << ": " << bands.error().text;
            EXPECT_EQ(*bands, c.bands) << c.name;
        } else {
            ASSERT_FALSE(bands.ok()) << c.name;
            EXPECT_NE(bands.error().text.find(c.error), std::string::npos)
                << c.name << ": " << bands.error().text;
        }
    }
    const ibkr::PriceBands us{{0, 0.0001}, {1, 0.01}};
    EXPECT_EQ(ibkr::increment_at(us, 0.45), 0.0001);
    EXPECT_EQ(ibkr::increment_at(us, 0), 0.0001);
    EXPECT_EQ(ibkr::increment_at(us, 1), 0.01);  // a band holds from its low edge
    EXPECT_EQ(ibkr::increment_at(us, 250.5), 0.01);
    EXPECT_EQ(ibkr::increment_at(us, -0.5), std::nullopt);  // below the first band
    EXPECT_EQ(ibkr::increment_at(us, nan), std::nullopt);
    EXPECT_EQ(ibkr::increment_at({}, 10), std::nullopt);
    EXPECT_EQ(ibkr::describe_bands(us), "0 -> 0.0001, 1 -> 0.01");
}

// The grid is the band's increment at the session's first price: a stock
// under $1 keeps its sub-penny prices apart; a stock above $1 on the same
// rule is on cents; without bands, the minimum tick; and once a price is on
// the grid, neither the tick nor the bands change it.
TEST(Publisher, TheGridIsTheIncrementOfTheBandAtTheFirstPrice) {
    const ibkr::PriceBands us{{0, 0.0001}, {1, 0.01}};
    {
        Publisher p("ZXZZT");
        p.set_tick(0.01);
        p.set_price_bands(us);
        EXPECT_FALSE(p.grid_fixed());
        p.apply(row(DepthSide::Bid, 0, 0.4512, 100));
        p.apply(row(DepthSide::Bid, 1, 0.4511, 200));
        p.apply(row(DepthSide::Ask, 0, 0.4513, 300));
        (void)p.add_trade(trade(0.4513, 50), 90);
        EXPECT_TRUE(p.grid_fixed());
        (void)p.tick(100, 5);
        EXPECT_EQ(p.grid().tick(), 0.0001);
        const HistoryColumn& c = p.column();
        ASSERT_EQ(c.bids.size(), 2u);  // not merged into one cent
        EXPECT_EQ(c.bids[0], (HistoryLevel{4512, 100}));
        EXPECT_EQ(c.bids[1], (HistoryLevel{4511, 200}));
        EXPECT_EQ(c.best_ask, 4513);
        ASSERT_EQ(c.trades.size(), 1u);
        EXPECT_EQ(c.trades[0].price_ticks, 4513);
        std::string out;
        append_heatmap_column(out, c, p.grid());
        const json j = json::parse(out);
        EXPECT_EQ(j["tick"], 0.0001);
        EXPECT_EQ(j["bids"][0].dump(), "[0.4512,100]");
        EXPECT_EQ(j["trades"][0]["price"].dump(), "0.4513");

        // Later calls are too late: the history keeps one grid.
        p.set_tick(0.05);
        p.set_price_bands({{0, 0.01}});
        p.apply(row(DepthSide::Bid, 0, 1.0512, 100, DepthOperation::Update));
        (void)p.tick(200, 5);
        EXPECT_EQ(p.grid().tick(), 0.0001);
        EXPECT_EQ(p.column().best_bid, 10512);  // past the band's edge, on the same grid

        // Another symbol starts again from the default tick and no bands.
        p.start_session("AAPL");
        EXPECT_FALSE(p.grid_fixed());
        p.apply(row(DepthSide::Bid, 0, 0.4512, 100));
        (void)p.tick(300, 5);
        EXPECT_EQ(p.grid().tick(), PriceGrid::kDefaultTick);
    }
    struct Case {
        const char* name;
        double min_tick;
        ibkr::PriceBands bands;
        double first_price;  // the first trade, before any column
        double want;
    };
    const Case cases[] = {
        {"above $1 on the same rule", 0.01, us, 187.42, 0.01},
        {"no bands: the minimum tick", 0.005, {}, 0.4512, 0.005},
        {"no bands, no tick: the default", 0, {}, 0.4512, PriceGrid::kDefaultTick},
        {"no band at the price: the minimum tick", 0.01, {{1, 0.01}}, 0.4512, 0.01},
    };
    for (const Case& c : cases) {
        Publisher p("X");
        if (c.min_tick > 0) p.set_tick(c.min_tick);
        p.set_price_bands(c.bands);
        (void)p.add_trade(trade(c.first_price), 50);
        (void)p.tick(100, 5);
        EXPECT_EQ(p.grid().tick(), c.want) << c.name;
    }
}

TEST(Publisher, ResetsAndNewBooksAreMarkedAndCarryNoStaleSizes) {
    Publisher p("AAPL");
    p.apply(row(DepthSide::Bid, 0, 10.00, 300));
    (void)p.add_trade(trade(10.00), 50);
    (void)p.tick(100, 7);
    EXPECT_EQ(p.column().mark, HistoryMark::None);

    p.clear_book();  // TWS 317
    p.apply(row(DepthSide::Ask, 0, 10.05, 10));
    (void)p.tick(200, 7);
    EXPECT_EQ(p.column().mark, HistoryMark::Reset);
    EXPECT_TRUE(p.column().bids.empty());

    p.new_book(HistoryMark::Reconnect);
    const auto t = p.tick(300, 7);
    EXPECT_FALSE(t.depth_update);  // nothing to show until a record arrives
    EXPECT_TRUE(t.column);
    EXPECT_EQ(p.column().mark, HistoryMark::Reconnect);
    EXPECT_TRUE(p.column().asks.empty());

    // The history, the profile and vol_delta go on across new books...
    EXPECT_EQ(p.history().columns(), 3u);
    EXPECT_EQ(p.vol_delta(), -100);
    // ...and start again with a new session.
    p.start_session("MSFT");
    EXPECT_EQ(p.history().columns(), 0u);
    EXPECT_EQ(p.vol_delta(), 0);
    EXPECT_TRUE(p.profile().buckets().empty());

    std::string out;
    append_heatmap_column(out, HistoryColumn{5, 100, {}, {}, {}, {}, {}, HistoryMark::Reset},
                          p.grid());
    EXPECT_EQ(out,
              R"({"time_ms":5,"tick":0.01,"best_bid":null,"best_ask":null,"bids":[],"asks":[],)"
              R"("trades":[],"mark":"reset"})");
}

// A history with a short full-resolution span and small blocks, fed one
// column per 100 ms.
TEST(BookHistory, OlderColumnsBecomeOnePerSecondWithTheirTradesAndStrongestMark) {
    BookHistory::Limits limits;
    limits.full_resolution_ms = 2000;
    limits.block_bytes = 64;
    BookHistory h(limits);
    std::int64_t traded = 0;
    for (int i = 0; i < 100; ++i) {  // 10 s
        HistoryColumn c;
        c.time_ms = 1'000'000 + i * 100;
        c.best_bid = 1000 + i;
        c.bids = {{1000 + i, 10 + i}, {999 + i, 5}};
        c.asks = {{1001 + i, 7}};
        c.trades = {{c.time_ms - 30, 1000 + i, 100 + i, i % 2 ? TradeSide::Buy : TradeSide::Sell}};
        traded += 100 + i;
        if (i == 13) c.mark = HistoryMark::Reset;
        if (i == 14) c.mark = HistoryMark::Reconnect;
        h.add(c);
    }
    const auto cols = all_columns(h);
    ASSERT_FALSE(cols.empty());
    std::int64_t held = 0;
    std::size_t coarse = 0;
    for (std::size_t i = 0; i < cols.size(); ++i) {
        for (const auto& t : cols[i].trades) held += t.size;
        if (i > 0) {
            EXPECT_LT(cols[i - 1].time_ms, cols[i].time_ms);
        }
        if (cols[i].res_ms == BookHistory::kCoarseResMs) {
            ++coarse;
            EXPECT_LT(cols[i].time_ms, 1'000'000 + 10'000 - limits.full_resolution_ms);
        }
    }
    EXPECT_EQ(held, traded);  // no trade lost by coarsening
    EXPECT_GE(coarse, 5u);
    EXPECT_GE(cols.size() - coarse, 20u);  // at least the last 2 s at full resolution
    // The second 1,001,000..1,001,999: its first time, its last book, the strongest mark.
    const auto second = std::find_if(cols.begin(), cols.end(),
                                     [](const HistoryColumn& c) { return c.time_ms == 1'001'000; });
    ASSERT_NE(second, cols.end());
    EXPECT_EQ(second->res_ms, BookHistory::kCoarseResMs);
    EXPECT_EQ(second->best_bid, 1019);
    EXPECT_EQ(second->mark, HistoryMark::Reconnect);
    EXPECT_EQ(second->trades.size(), 10u);
}

TEST(BookHistory, ABookThatMovesAllDayStaysInItsBudgetDroppingTheOldest) {
    BookHistory::Limits limits;
    limits.budget_bytes = 256 << 10;
    limits.full_resolution_ms = 60'000;
    limits.block_bytes = 8 << 10;
    BookHistory h(limits);
    std::int64_t t = 0;
    for (int i = 0; i < 20'000; ++i, t += 100) {
        HistoryColumn c;
        c.time_ms = t;
        for (int l = 0; l < 100; ++l) c.bids.push_back({i * 7 - l, 1'000'000 + l});  // wanders
        h.add(c);
        ASSERT_LE(h.bytes(), limits.budget_bytes + 2 * limits.block_bytes);
    }
    EXPECT_GT(h.dropped_columns(), 0u);
    EXPECT_GT(*h.first_ms(), 0);
    EXPECT_EQ(h.last_ms(), t - 100);
    // What is held reads back exactly, the newest included.
    std::vector<HistoryColumn> tail;
    h.scan(t - 100, t, [&](const HistoryColumn& c) {
        tail.push_back(c);
        return true;
    });
    ASSERT_EQ(tail.size(), 1u);
    EXPECT_EQ(tail[0].bids.front(), (HistoryLevel{19'999 * 7, 1'000'000}));
}

// Columns put before the first: only those older than it and than the one
// before them are kept, they read back first, and over the budget they are
// the first to go; book_from_ms stays the first book's time while it is held.
TEST(BookHistory, ColumnsBeforeTheFirstReadBackFirstAndGoFirst) {
    BookHistory::Limits limits;
    limits.budget_bytes = 64 << 10;
    limits.block_bytes = 4 << 10;
    BookHistory h(limits);
    h.add_before({});
    EXPECT_FALSE(h.first_ms());
    HistoryColumn live;
    live.time_ms = 100'000;
    live.bids.push_back({1000, 5});
    h.add(live);
    auto past = [](std::int64_t ms) {
        HistoryColumn c;
        c.time_ms = ms;
        c.res_ms = BookHistory::kCoarseResMs;
        c.trades.push_back({ms, 1000, 10, TradeSide::Buy, true});
        return c;
    };
    h.add_before({past(1000), past(1000), past(500), past(2000), past(100'000)});
    const auto cols = all_columns(h);
    ASSERT_EQ(cols.size(), 3u);
    EXPECT_EQ(cols[0], past(1000));
    EXPECT_EQ(cols[1], past(2000));
    EXPECT_EQ(cols[2].time_ms, 100'000);
    EXPECT_EQ(h.first_ms(), 1000);
    EXPECT_EQ(h.book_from_ms(), 100'000);

    // A full day of back-fill before it: the oldest back-fill goes first.
    std::vector<HistoryColumn> day;
    for (std::int64_t ms = -90'000'000; ms < 0; ms += 1000) day.push_back(past(ms));
    h.add_before(day);
    EXPECT_GT(h.dropped_columns(), 0u);
    EXPECT_GT(*h.first_ms(), -90'000'000);
    EXPECT_EQ(h.book_from_ms(), 100'000);
    EXPECT_EQ(h.last_ms(), 100'000);
}

TEST(BookHistory, ExtremeValuesRoundTrip) {
    BookHistory h;
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    HistoryColumn c;
    c.time_ms = kMax - 5;
    c.best_bid = kMin;
    c.best_ask = kMax;
    c.bids = {{kMax, kMax}, {0, 1}, {kMin, 1}};
    c.asks = {{kMin, 3}, {kMax, kMax}};
    c.trades = {{kMin, kMax, -5, TradeSide::Sell}, {kMax - 5, kMin, kMax, TradeSide::Buy}};
    c.mark = HistoryMark::Resubscribe;
    HistoryColumn earlier = c;
    h.add(c);
    earlier.time_ms = 0;  // older than the last one: stored at its time
    h.add(earlier);
    const auto cols = all_columns(h);
    ASSERT_EQ(cols.size(), 2u);
    EXPECT_EQ(cols[0], c);
    EXPECT_EQ(cols[1].time_ms, kMax - 5);
    EXPECT_EQ(cols[1].bids, c.bids);
}

TEST(History, BlocksAnswerARangeInPiecesWithNextMs) {
    Publisher p("AAPL");
    for (int i = 0; i < 40; ++i) {
        p.apply(row(DepthSide::Bid, 0, 10.00 + 0.01 * i, 100));
        (void)p.add_trade(trade(10.00 + 0.01 * i), 1000 + i * 100);
        (void)p.tick(1000 + i * 100 + 50, 7);
    }
    const json first = json::parse(history_block_json(p.history(), p.grid(), 0, 10'000, 16));
    EXPECT_EQ(first["first_ms"], 1050);
    EXPECT_EQ(first["last_ms"], 4950);
    ASSERT_EQ(first["columns"].size(), 16u);
    EXPECT_EQ(first["next_ms"], 2650);
    const json col = first["columns"][3];
    EXPECT_EQ(col.dump(),
              R"({"time_ms":1350,"res_ms":100,"best_bid":10.03,"best_ask":null,)"
              R"("bids":[[10.03,100]],"asks":[],)"
              R"("trades":[{"time_ms":1300,"price":10.03,"size":100,"side":"sell"}],"mark":null})");
    const json rest =
        json::parse(history_block_json(p.history(), p.grid(), first["next_ms"], 10'000, 100));
    EXPECT_EQ(rest["columns"].size(), 24u);
    EXPECT_TRUE(rest["next_ms"].is_null());
    const json none = json::parse(history_block_json(BookHistory{}, p.grid(), 0, 10));
    EXPECT_TRUE(none["first_ms"].is_null());
    EXPECT_TRUE(none["columns"].empty());
}

TEST(VolumeProfile, SidesStackPerPriceAndAWanderingPriceCoarsensTheBuckets) {
    Publisher p("AAPL");
    p.apply(row(DepthSide::Bid, 0, 10.00, 100));
    p.apply(row(DepthSide::Ask, 0, 10.02, 100));
    (void)p.add_trade(trade(10.02, 300), 1);
    (void)p.add_trade(trade(10.00, 200), 2);
    (void)p.add_trade(trade(10.00, 200), 3);
    (void)p.add_trade(trade(10.01, 50), 4);  // inside, uptick: a buy
    // Trades count in the profile once their column is made, so that a page
    // that adds the columns' trades to a profile it was sent counts each once.
    EXPECT_TRUE(p.profile().buckets().empty());
    (void)p.tick(100, 7);
    EXPECT_EQ(to_json(p.profile(), p.grid()),
              R"({"tick":0.01,"levels":[[10,0,400,0],[10.01,50,0,0],[10.02,300,0,0]],"poc":10})");

    VolumeProfile v;
    for (std::int64_t i = 0; i < 3 * static_cast<std::int64_t>(VolumeProfile::kMaxBuckets); ++i) {
        v.add(i - 1000, 1, TradeSide::Buy);
    }
    EXPECT_LE(v.buckets().size(), VolumeProfile::kMaxBuckets);
    EXPECT_EQ(v.ticks_per_bucket(), 4);
    std::int64_t sum = 0;
    for (const auto& [key, vol] : v.buckets()) {
        EXPECT_EQ(key % v.ticks_per_bucket(), 0);
        sum += vol.buy;
    }
    EXPECT_EQ(sum, 3 * static_cast<std::int64_t>(VolumeProfile::kMaxBuckets));
}

}  // namespace
