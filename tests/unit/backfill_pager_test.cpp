#include "session/backfill_pager.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tapewell::gui {
namespace {

// Each of IB's three rules, at the instants it names: an identical request
// 15 s apart, six within 2 s, sixty within 10 minutes.
TEST(HistoricalPacing, EachRuleHoldsTheNextRequestUntilItsInstant) {
    {
        HistoricalPacing p;
        EXPECT_EQ(p.earliest("A@1", 1'000), 1'000);  // nothing sent: at once
        p.sent("A@1", 1'000);
        EXPECT_EQ(p.earliest("A@1", 1'500), 16'000);  // identical: 15 s after
        EXPECT_EQ(p.earliest("A@2", 1'500), 1'500);   // another: at once
        EXPECT_EQ(p.earliest("A@1", 20'000), 20'000);
    }
    {
        HistoricalPacing p;
        for (int i = 0; i < 5; ++i) p.sent("A@" + std::to_string(i), 10'000 + i * 100);
        // A sixth within 2 s of the first of the five waits for it to leave.
        EXPECT_EQ(p.earliest("A@9", 10'500), 12'000);
        EXPECT_EQ(p.earliest("A@9", 12'500), 12'500);
    }
    {
        HistoricalPacing p;
        for (int i = 0; i < 60; ++i) p.sent("A@" + std::to_string(i), i * 3'000);
        // The 61st waits until the first is 10 minutes old.
        EXPECT_EQ(p.earliest("A@x", 180'000), 600'000);
        p.sent("A@x", 600'000);
        EXPECT_EQ(p.earliest("A@y", 600'001), 603'000);
    }
}

// Page after page until the limit (minutes before the newest back-filled
// print) is held, or TWS has nothing older; each page ends a second before
// the oldest print held.
TEST(BackfillPager, PagesBackToTheLimitOrUntilTwsHasNoOlderPrints) {
    const std::int64_t newest = 1'700'000'000;
    {
        BackfillPager pager(30);
        EXPECT_EQ(pager.connect_backfill(newest - 600, newest), newest - 601);
        EXPECT_EQ(pager.limit_s(), newest - 1'800);
        EXPECT_EQ(pager.page_answered(1000, newest - 1'200), newest - 1'201);
        EXPECT_EQ(pager.waiting_for(), newest - 1'201);
        // The page reaches past the limit: done (its older prints are dropped).
        EXPECT_EQ(pager.page_answered(1000, newest - 1'900), std::nullopt);
        EXPECT_EQ(pager.waiting_for(), std::nullopt);
        EXPECT_EQ(pager.pages_asked(), 2u);
    }
    {
        BackfillPager pager(30);
        ASSERT_TRUE(pager.connect_backfill(newest - 60, newest));
        EXPECT_EQ(pager.page_answered(0, 0), std::nullopt);  // before the day began
    }
    {
        BackfillPager pager(30);
        ASSERT_TRUE(pager.connect_backfill(newest - 60, newest));
        pager.refused();
        EXPECT_EQ(pager.waiting_for(), std::nullopt);
    }
    const struct {
        std::uint32_t minutes;
        std::optional<std::int64_t> oldest;
    } none[] = {
        {0, newest - 60},      // paging off
        {30, std::nullopt},    // an empty back-fill: nothing to page from
        {30, newest - 1'800},  // the back-fill holds the limit's second already
        {1, newest - 61},
    };
    for (const auto& c : none) {
        BackfillPager pager(c.minutes);
        EXPECT_EQ(pager.connect_backfill(c.oldest, c.oldest ? std::optional(newest) : std::nullopt),
                  std::nullopt)
            << c.minutes;
        EXPECT_EQ(pager.pages_asked(), 0u);
    }
}

}  // namespace
}  // namespace tapewell::gui
