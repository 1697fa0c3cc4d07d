#include "core/metrics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace tapewell {
namespace {

using Levels = std::vector<AggregatedLevel>;

Levels levels(std::initializer_list<std::int64_t> totals) {
    Levels out;
    double price = 10.0;
    for (const auto total : totals) {
        out.push_back(AggregatedLevel{price, total, {{"NSDQ", total}}});
        price += 0.01;
    }
    return out;
}

// Feeds pressures p (as bid total p*1000 over ask total 1000).
FlowMetrics feed_pressure(MetricsTracker& tracker, std::int64_t bid_per_thousand) {
    return tracker.update(levels({bid_per_thousand}), levels({1000}), std::nullopt);
}

TEST(Metrics, PressureAndDeltaFromOneUpdate) {
    struct Case {
        const char* name;
        Levels bids;
        Levels asks;
        double pressure;
        double delta;
    };
    const std::vector<Case> cases = {
        {"600 over 400", levels({200, 400}), levels({100, 300}), 1.5, 0.2},
        {"no asks", levels({500}), {}, 1.0, 1.0},
        {"nothing", {}, {}, 1.0, 0.0},
        {"no bids", {}, levels({250}), 0.0, -1.0},
        {"zero ask total", levels({100}), levels({0}), 1.0, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MetricsTracker tracker;
        const FlowMetrics m = tracker.update(c.bids, c.asks, std::nullopt);
        EXPECT_DOUBLE_EQ(m.pressure, c.pressure);
        EXPECT_DOUBLE_EQ(m.cumulative_delta, c.delta);
        EXPECT_DOUBLE_EQ(tracker.cumulative_delta(), c.delta);
        EXPECT_EQ(m.pressure_z, std::nullopt);
        EXPECT_EQ(m.upticks + m.downticks, 0u);
    }
}

TEST(Metrics, CumulativeDeltaIsARunningSum) {
    MetricsTracker tracker;
    tracker.update(levels({600}), levels({400}), std::nullopt);                        // +0.2
    tracker.update({}, {}, std::nullopt);                                              // unchanged
    const FlowMetrics m = tracker.update(levels({100}), levels({300}), std::nullopt);  // -0.5
    EXPECT_DOUBLE_EQ(m.cumulative_delta, -0.3);
}

TEST(Metrics, ZScoreNeedsFiveValuesAndUsesThePopulationVariance) {
    MetricsTracker tracker;
    for (int i = 1; i <= 4; ++i) {
        EXPECT_EQ(feed_pressure(tracker, i * 1000).pressure_z, std::nullopt) << i;
    }
    const FlowMetrics m = feed_pressure(tracker, 5000);
    // Values 1..5: mean 3, population variance 2.
    ASSERT_TRUE(m.pressure_z.has_value());
    EXPECT_DOUBLE_EQ(*m.pressure_z, 2.0 / std::sqrt(2.0));
}

TEST(Metrics, FlatHistoryGivesZeroNotAbsent) {
    MetricsTracker tracker;
    for (int i = 0; i < 4; ++i) {
        feed_pressure(tracker, 1500);
    }
    EXPECT_EQ(feed_pressure(tracker, 1500).pressure_z, 0.0);
    EXPECT_EQ(feed_pressure(tracker, 1500).pressure_z, 0.0);
}

TEST(Metrics, HistoryKeepsTheLastTwentyPressures) {
    MetricsTracker tracker;
    FlowMetrics m;
    for (int i = 1; i <= 30; ++i) {
        m = feed_pressure(tracker, i * 1000);
    }
    const auto& history = tracker.pressure_history();
    ASSERT_EQ(history.size(), 20u);
    for (std::size_t i = 0; i < history.size(); ++i) {
        EXPECT_DOUBLE_EQ(history[i], static_cast<double>(11 + i)) << i;
    }
    // Values 11..30: mean 20.5, population variance (20*20 - 1) / 12.
    ASSERT_TRUE(m.pressure_z.has_value());
    EXPECT_NEAR(*m.pressure_z, 9.5 / std::sqrt(399.0 / 12.0), 1e-12);
}

TEST(Metrics, BestBidTicks) {
    struct Case {
        const char* name;
        std::vector<std::optional<double>> best_bids;
        std::uint32_t upticks;
        std::uint32_t downticks;
    };
    std::vector<std::optional<double>> rises;
    std::vector<std::optional<double>> rises_then_falls;
    for (int i = 0; i <= 25; ++i) {
        rises.push_back(10.0 + i * 0.01);
    }
    rises_then_falls = rises;
    for (int i = 1; i <= 5; ++i) {
        rises_then_falls.push_back(10.25 - i * 0.01);
    }
    const std::vector<Case> cases = {
        {"first best bid", {10.00}, 0, 0},
        {"within the band", {10.00, 10.000005, 10.000009}, 0, 0},
        {"just beyond the band", {10.00, 10.000011}, 1, 0},
        {"up", {10.00, 10.01}, 1, 0},
        {"down", {10.01, 10.00}, 0, 1},
        {"gap keeps the reference", {10.00, std::nullopt, 10.01}, 1, 0},
        {"never a best bid", {std::nullopt, std::nullopt}, 0, 0},
        {"25 rises", rises, 20, 0},
        {"window slides", rises_then_falls, 15, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MetricsTracker tracker;
        FlowMetrics m;
        for (const auto& best : c.best_bids) {
            m = tracker.update(levels({100}), levels({100}), best);
        }
        EXPECT_EQ(m.upticks, c.upticks);
        EXPECT_EQ(m.downticks, c.downticks);
        EXPECT_EQ(tracker.tick_history().size(), static_cast<std::size_t>(c.upticks + c.downticks));
    }
}

TEST(Metrics, NoBestBidLeavesTheLastOneInPlace) {
    MetricsTracker tracker;
    tracker.update({}, {}, 10.00);
    tracker.update({}, {}, std::nullopt);
    EXPECT_EQ(tracker.last_best_bid(), 10.00);
    tracker.update({}, {}, 10.005);
    EXPECT_EQ(tracker.last_best_bid(), 10.005);
}

TEST(Metrics, ExtremeTotalsStayFiniteAndSigned) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    MetricsTracker tracker;
    // Bid total saturates; the bid+ask sum overflows int64 and must not wrap
    // to a negative number (which would skip the delta or flip its sign).
    const FlowMetrics m = tracker.update(levels({kMax, kMax}), levels({1}), std::nullopt);
    EXPECT_TRUE(std::isfinite(m.pressure));
    EXPECT_GT(m.pressure, 1e18);
    EXPECT_NEAR(m.cumulative_delta, 1.0, 1e-12);
    const FlowMetrics n = tracker.update(levels({1}), levels({kMax, kMax}), std::nullopt);
    EXPECT_NEAR(n.cumulative_delta, 0.0, 1e-12);
}

}  // namespace
}  // namespace tapewell
