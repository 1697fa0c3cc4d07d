#include "ibkr/conversions.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace tapewell;
using namespace tapewell::ibkr;

TEST(Conversions, SizesTruncateAndSaturate) {
    const std::pair<double, std::int64_t> cases[] = {
        {12.9, 12},
        {-0.5, 0},
        {std::nan(""), 0},
        {1e20, std::numeric_limits<std::int64_t>::max()},
        {-1e20, std::numeric_limits<std::int64_t>::min()},
        {std::numeric_limits<double>::infinity(), std::numeric_limits<std::int64_t>::max()},
        {300.0, 300},
        {-12.9, -12},
    };
    for (auto [in, out] : cases) EXPECT_EQ(size_from_float(in), out) << in;
}

TEST(Conversions, DepthRecordsMapSideAndOperation) {
    wire::DepthRecord plain;
    plain.position = 0;
    plain.operation = 0;
    plain.side = 1;
    plain.price = 10.5;
    plain.size = 300;
    EXPECT_EQ(depth_update_from(plain),
              (DepthUpdate{0, "", DepthOperation::Insert, DepthSide::Bid, 10.5, 300}));

    wire::DepthRecord l2 = plain;
    l2.market_maker = "NSDQ";
    l2.side = 0;
    l2.operation = 2;
    EXPECT_EQ(depth_update_from(l2),
              (DepthUpdate{0, "NSDQ", DepthOperation::Delete, DepthSide::Ask, 10.5, 300}));

    EXPECT_EQ(depth_side_from_code(5), DepthSide::Ask);
    EXPECT_EQ(depth_operation_from_code(7), DepthOperation::Update);
    EXPECT_EQ(depth_operation_from_code(1), DepthOperation::Update);
}

TEST(Conversions, TradeTimesAreUtcTimeOfDay) {
    EXPECT_EQ(utc_time_of_day(1700000000), "22:13:20");
    EXPECT_EQ(utc_time_of_day(1700000405), "22:20:05");
    EXPECT_EQ(utc_time_of_day(0), "00:00:00");
    EXPECT_EQ(utc_time_of_day(-1), "23:59:59");

    wire::TickByTick tick;
    tick.tick_type = 2;
    tick.time = 1735828200;
    tick.price = 187.26;
    tick.size = 100;
    tick.exchange = "NYSE";
    EXPECT_EQ(trade_update_from(tick),
              (TradeUpdate{"14:30:00", 187.26, 100, "NYSE", false, false, 1735828200}));

    // A back-filled print: the same, marked.
    const wire::HistoricalTickLast past{1735828199, 1, 187.25, 300, "ARCA", "I"};
    EXPECT_EQ(trade_update_from(past),
              (TradeUpdate{"14:29:59", 187.25, 300, "ARCA", true, true, 1735828199}));
}
