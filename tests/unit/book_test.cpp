#include "core/book.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/log.hpp"

namespace tapewell {
namespace {

constexpr auto kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr auto kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

DepthUpdate row(DepthSide side, std::int32_t position, double price, std::int64_t size,
                std::string mm = "NSDQ", DepthOperation op = DepthOperation::Insert) {
    return DepthUpdate{position, std::move(mm), op, side, price, size};
}
DepthUpdate bid(std::int32_t position, double price, std::int64_t size, std::string mm = "NSDQ") {
    return row(DepthSide::Bid, position, price, size, std::move(mm));
}
DepthUpdate ask(std::int32_t position, double price, std::int64_t size, std::string mm = "ARCA") {
    return row(DepthSide::Ask, position, price, size, std::move(mm));
}
DepthUpdate del(DepthSide side, std::int32_t position) {
    return row(side, position, 0.0, 0, "", DepthOperation::Delete);
}

std::map<std::int32_t, DepthRow> contents(const DepthBook::Side& side) {
    std::map<std::int32_t, DepthRow> out;
    for (const auto& [position, r] : side) {
        EXPECT_TRUE(out.emplace(position, r).second) << "position visited twice: " << position;
    }
    return out;
}

std::vector<double> prices(const std::vector<AggregatedLevel>& levels) {
    std::vector<double> out;
    for (const auto& level : levels) {
        out.push_back(level.price);
    }
    return out;
}

// ------------------------------------------------------------------ apply

class BookApply : public testing::Test {
  protected:
    void SetUp() override {
        book.apply(bid(0, 10.02, 100, "A"));
        book.apply(bid(1, 10.01, 200, "B"));
        book.apply(bid(2, 10.00, 300, "C"));
        book.apply(ask(0, 10.03, 400, "D"));
    }
    DepthBook book{"MSFT"};
};

TEST_F(BookApply, StartsEmptyForItsSymbol) {
    const DepthBook fresh("AAPL");
    EXPECT_EQ(fresh.symbol(), "AAPL");
    EXPECT_TRUE(fresh.bids().empty());
    EXPECT_TRUE(fresh.asks().empty());
    EXPECT_EQ(fresh.update_count(), 0u);
    EXPECT_EQ(DepthBook().symbol(), "");
}

TEST_F(BookApply, DeleteOfAnEmptyPositionChangesNothingButTheCount) {
    const auto bids = contents(book.bids());
    const auto asks = contents(book.asks());
    book.apply(del(DepthSide::Bid, 7));
    book.apply(del(DepthSide::Ask, 1));
    EXPECT_EQ(contents(book.bids()), bids);
    EXPECT_EQ(contents(book.asks()), asks);
    EXPECT_EQ(book.update_count(), 6u);
}

TEST_F(BookApply, InsertAtAnOccupiedPositionReplacesOnlyThatRow) {
    book.apply(bid(1, 9.99, 50, "Z"));
    const std::map<std::int32_t, DepthRow> expected = {
        {0, {"A", 10.02, 100}}, {1, {"Z", 9.99, 50}}, {2, {"C", 10.00, 300}}};
    EXPECT_EQ(contents(book.bids()), expected);
}

TEST_F(BookApply, UpdateAtAnEmptyPositionCreatesTheRow) {
    book.apply(row(DepthSide::Ask, 5, 10.10, 10, "E", DepthOperation::Update));
    ASSERT_NE(book.asks().find(5), nullptr);
    EXPECT_EQ(*book.asks().find(5), (DepthRow{"E", 10.10, 10}));
    EXPECT_EQ(book.asks().size(), 2u);
}

TEST_F(BookApply, SizeZeroRemovesWhateverTheOperation) {
    book.apply(row(DepthSide::Bid, 0, 10.02, 0, "A", DepthOperation::Insert));
    book.apply(row(DepthSide::Bid, 1, 10.01, 0, "B", DepthOperation::Update));
    book.apply(row(DepthSide::Bid, 9, 10.01, 0, "B", DepthOperation::Update));  // nothing there
    EXPECT_EQ(contents(book.bids()), (std::map<std::int32_t, DepthRow>{{2, {"C", 10.00, 300}}}));
    EXPECT_EQ(book.update_count(), 7u);
}

TEST_F(BookApply, SidesAreIndependentAtTheSamePosition) {
    book.apply(bid(3, 9.98, 1));
    book.apply(ask(3, 10.05, 2));
    book.apply(del(DepthSide::Ask, 3));
    ASSERT_NE(book.bids().find(3), nullptr);
    EXPECT_EQ(book.asks().find(3), nullptr);
}

TEST_F(BookApply, ClearEmptiesBothSidesAndKeepsTheCount) {
    book.clear();
    EXPECT_TRUE(book.bids().empty());
    EXPECT_TRUE(book.asks().empty());
    EXPECT_EQ(book.update_count(), 4u);
    EXPECT_EQ(book.best_bid(), std::nullopt);
    book.apply(bid(0, 1.0, 1));
    EXPECT_EQ(book.best_bid(), 1.0);
}

TEST_F(BookApply, BestPricesScanAllRowsAndReportCrossedBooksUnchanged) {
    EXPECT_EQ(book.best_bid(), 10.02);
    EXPECT_EQ(book.best_ask(), 10.03);
    book.apply(ask(1, 10.01, 5));
    EXPECT_EQ(book.best_ask(), 10.01);  // below the best bid: reported as is
    // Best prices come from rows, not from levels cut to a depth.
    book.apply(bid(40, 10.50, 1));
    EXPECT_EQ(book.best_bid(), 10.50);
    EXPECT_EQ(DepthBook().best_bid(), std::nullopt);
    EXPECT_EQ(DepthBook().best_ask(), std::nullopt);
}

// Records the book must not store: each is applied to the fixture's book,
// which must come out unchanged apart from the counters.
TEST_F(BookApply, RefusedRecordsChangeNothingButTheCounters) {
    constexpr auto kInt32Max = std::numeric_limits<std::int32_t>::max();
    constexpr auto kInt32Min = std::numeric_limits<std::int32_t>::min();
    constexpr auto kBound = DepthBook::kMaxPositions;
    struct Case {
        const char* what;
        DepthUpdate update;
        std::uint64_t negative;
        std::uint64_t out_of_range;
    };
    const std::vector<Case> cases = {
        {"negative size over an occupied row", bid(1, 10.01, -200, "B"), 1, 0},
        {"negative size as an update",
         row(DepthSide::Ask, 0, 10.03, -1, "D", DepthOperation::Update), 1, 0},
        {"negative size at a free position", ask(3, 10.04, -100), 1, 0},
        {"int64 minimum size", bid(5, 10.00, kInt64Min), 1, 0},
        {"negative size out of range too", bid(kBound, 10.00, -5), 1, 0},
        {"first position past the bound", bid(kBound, 9.00, 100), 0, 1},
        {"int32 maximum position",
         row(DepthSide::Ask, kInt32Max, 11.0, 100, "X", DepthOperation::Update), 0, 1},
        {"negative position", ask(-1, 10.05, 100), 0, 1},
        {"int32 minimum position", bid(kInt32Min, 10.00, 100), 0, 1},
    };
    const auto bids = contents(book.bids());
    const auto asks = contents(book.asks());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DepthBook fresh = book;
        log::Capture quiet(false);
        fresh.apply(c.update);
        EXPECT_EQ(contents(fresh.bids()), bids);
        EXPECT_EQ(contents(fresh.asks()), asks);
        EXPECT_EQ(fresh.update_count(), 5u);
        EXPECT_EQ(fresh.negative_size_count(), c.negative);
        EXPECT_EQ(fresh.out_of_range_count(), c.out_of_range);
        EXPECT_EQ(fresh.refused_count(), 1u);
    }
}

TEST_F(BookApply, DeletesAndTheLastPositionAreNeverRefused) {
    const auto last = DepthBook::kMaxPositions - 1;
    book.apply(row(DepthSide::Bid, 1, 0.0, -100, "",
                   DepthOperation::Delete));  // the size of a delete is ignored
    book.apply(row(DepthSide::Bid, 2, 10.00, 0, "C", DepthOperation::Update));
    book.apply(bid(last, 9.00, 7, "L"));
    book.apply(del(DepthSide::Ask, DepthBook::kMaxPositions));  // nothing there; not refused either
    book.apply(del(DepthSide::Ask, -3));
    const std::map<std::int32_t, DepthRow> expected = {{0, {"A", 10.02, 100}},
                                                       {last, {"L", 9.00, 7}}};
    EXPECT_EQ(contents(book.bids()), expected);
    EXPECT_EQ(book.asks().size(), 1u);
    EXPECT_EQ(book.refused_count(), 0u);
    EXPECT_EQ(book.update_count(), 9u);
}

TEST(BookRefusal, ANegativeRowCannotCancelItsLevelOut) {
    DepthBook book("X");
    log::Capture quiet(false);
    book.apply(bid(0, 10.00, 100, "NSDQ"));
    book.apply(bid(1, 10.00, -100, "ARCA"));
    const auto levels = DepthBook::aggregate(book.bids(), 10, true);
    ASSERT_EQ(levels.size(), 1u);
    EXPECT_EQ(levels[0], (AggregatedLevel{10.00, 100, {{"NSDQ", 100}}}));
}

TEST(BookRefusal, OneWarningPerKindAndPerBook) {
    log::Capture capture(false);
    for (int session = 0; session < 2; ++session) {
        DepthBook book("MSFT");
        book.apply(ask(4, 10.05, -300, "ARCA"));
        book.apply(bid(0, 10.00, -1));
        book.apply(bid(5000, 10.00, 1));
        book.apply(ask(-2, 10.00, 1));
        book.apply(bid(0, 10.00, -2));
        EXPECT_EQ(book.negative_size_count(), 3u);
        EXPECT_EQ(book.out_of_range_count(), 2u);
    }
    std::vector<std::string> lines;
    std::istringstream in(capture.text());
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    const std::string negative =
        " WARN tapewell::book: Dropping depth records with a negative size for MSFT (first: ask "
        "position 4, size -300)";
    const std::string range =
        " WARN tapewell::book: Dropping depth records at positions outside 0..999 for MSFT (first: "
        "bid position 5000)";
    ASSERT_EQ(lines.size(), 4u) << capture.text();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(lines[i].ends_with(i % 2 == 0 ? negative : range)) << lines[i];
    }
}

TEST(BookRefusal, APeerSendingEverNewPositionsCannotGrowASide) {
    DepthBook book("X");
    log::Capture quiet(false);
    for (std::int32_t p = 0; p < 20 * DepthBook::kMaxPositions; ++p) {
        book.apply(bid(p, 10.00 + p * 0.01, 100));
        book.apply(ask(-p - 1, 10.00, 100));
    }
    EXPECT_EQ(book.bids().size(), static_cast<std::size_t>(DepthBook::kMaxPositions));
    EXPECT_TRUE(book.asks().empty());
    for (const auto& [position, r] : book.bids()) {
        EXPECT_LT(position, DepthBook::kMaxPositions);
    }
    EXPECT_EQ(book.out_of_range_count(), 39u * DepthBook::kMaxPositions);
}

TEST(BookNonFinite, RowsAreStoredButNeverShownOrBest) {
    DepthBook book("X");
    book.apply(bid(0, kNaN, 100));
    book.apply(bid(1, kInf, 100));
    book.apply(bid(2, -kInf, 100));
    book.apply(ask(0, kNaN, 100));
    book.apply(ask(1, -kInf, 100));
    EXPECT_EQ(book.bids().size(), 3u);
    EXPECT_EQ(book.best_bid(), std::nullopt);
    EXPECT_EQ(book.best_ask(), std::nullopt);
    EXPECT_TRUE(DepthBook::aggregate(book.bids(), 10, true).empty());

    book.apply(bid(3, 10.00, 5));
    book.apply(ask(2, 10.01, 5));
    EXPECT_EQ(book.best_bid(), 10.00);
    EXPECT_EQ(book.best_ask(), 10.01);
    const auto levels = DepthBook::aggregate(book.bids(), 10, true);
    ASSERT_EQ(levels.size(), 1u);
    EXPECT_EQ(levels[0].price, 10.00);

    // A later Delete at the position of a NaN row still finds it.
    book.apply(del(DepthSide::Bid, 0));
    EXPECT_EQ(book.bids().find(0), nullptr);
    EXPECT_EQ(book.bids().size(), 3u);
}

// -------------------------------------------------------------- aggregate

TEST(MarketMakerName, HoldsAnyBytesInPlaceOrOnTheHeap) {
    // Lengths around the in-place limit, and bytes a peer may send.
    const std::string nul("N\0X", 3);
    for (const std::string& name :
         {std::string(), std::string("NSDQ"), std::string(16, 'p'), std::string(17, 'q'),
          std::string(MarketMaker::kInline, 'a'), std::string(MarketMaker::kInline + 1, 'b'),
          std::string(5000, 'c'), nul}) {
        MarketMaker m(name);
        EXPECT_EQ(m, name);
        EXPECT_EQ(m.size(), name.size());

        MarketMaker copy(m);
        MarketMaker moved(std::move(copy));
        EXPECT_EQ(moved, name);
        EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty

        // Assignments across the limit, both ways, and from its own bytes.
        for (const std::string& other : {std::string("ARCA"), std::string(100, 'z')}) {
            MarketMaker a(other);
            a = m;
            EXPECT_EQ(a, name);
            MarketMaker b(other);
            b = MarketMaker(name);
            EXPECT_EQ(b, name);
            a = other;
            EXPECT_EQ(a, other);
        }
        // As the reader assigns: from a buffer with bytes past the name.
        const std::string buffer = name + std::string(32, 'x');
        for (const std::string& other : {std::string("ARCA"), std::string(100, 'z')}) {
            MarketMaker c(other);
            c.assign_from_buffer(std::string_view(buffer).substr(0, name.size()), buffer.size());
            EXPECT_EQ(c, name);
            EXPECT_EQ(MarketMaker(c), name);
        }

        m.assign(m.view());
        EXPECT_EQ(m, name);
        m.assign(m.view().substr(m.size() / 2));
        EXPECT_EQ(m, name.substr(name.size() / 2));
    }
}

TEST(MarketMakerName, LongNamesReachTheLadder) {
    DepthBook book("AAPL");
    const std::string long_name(200, 'L');
    book.apply({0, long_name, DepthOperation::Insert, DepthSide::Bid, 10.0, 100});
    book.apply({1, "NSDQ", DepthOperation::Insert, DepthSide::Bid, 10.0, 50});
    const auto levels = DepthBook::aggregate(book.bids(), 10, true);
    ASSERT_EQ(levels.size(), 1U);
    const std::vector<std::pair<std::string, std::int64_t>> want{{long_name, 100}, {"NSDQ", 50}};
    EXPECT_EQ(levels[0].exchanges, want);
}

TEST(PriceKey, RoundsHalfAwayFromZeroAndSaturates) {
    ASSERT_EQ(0.00025 * 10000.0, 2.5);  // the halves below are exact
    ASSERT_EQ(0.00005 * 10000.0, 0.5);
    const std::vector<std::pair<double, std::int64_t>> cases = {
        {25.10001, 251000},
        {25.10004, 251000},
        {25.10006, 251001},
        {10.0, 100000},
        {0.00025, 3},
        {-0.00025, -3},
        {0.00005, 1},
        {-0.00005, -1},
        {0.0, 0},
        {-0.0, 0},
        {kNaN, 0},
        {1e300, kInt64Max},
        {-1e300, kInt64Min},
        {kInf, kInt64Max},
        {-kInf, kInt64Min},
        {9.2e14, 9200000000000000000},
    };
    for (const auto& [price, key] : cases) {
        EXPECT_EQ(price_key(price), key) << price;
    }
}

TEST(Aggregate, RowsWithinOneTenThousandthMergeUnderTheFirstVisitedPrice) {
    DepthBook book("X");
    book.apply(bid(0, 25.10001, 100, "A"));
    book.apply(bid(1, 25.10004, 200, "B"));
    book.apply(bid(2, 25.10006, 50, "C"));
    const auto levels = DepthBook::aggregate(book.bids(), 10, true);
    ASSERT_EQ(levels.size(), 2u);

    double first_visited = 0.0;
    for (const auto& [position, r] : book.bids()) {
        if (r.price < 25.10005) {
            first_visited = r.price;
            break;
        }
    }
    EXPECT_EQ(levels[0], (AggregatedLevel{25.10006, 50, {{"C", 50}}}));
    EXPECT_EQ(levels[1].price, first_visited);
    EXPECT_EQ(levels[1].total_size, 300);
    EXPECT_EQ(levels[1].exchanges,
              (std::vector<std::pair<std::string, std::int64_t>>{{"B", 200}, {"A", 100}}));
}

TEST(Aggregate, PairsAreOnePerRowLargestFirstAndNeverMerged) {
    DepthBook book("X");
    book.apply(ask(0, 10.00, 100, "NSDQ"));
    book.apply(ask(1, 10.00, 300, "ARCA"));
    book.apply(ask(2, 10.00, 200, "NSDQ"));
    book.apply(ask(3, 10.00, 200, ""));
    const auto levels = DepthBook::aggregate(book.asks(), 5, false);
    ASSERT_EQ(levels.size(), 1u);
    EXPECT_EQ(levels[0].total_size, 800);
    ASSERT_EQ(levels[0].exchanges.size(), 4u);
    std::vector<std::int64_t> sizes;
    for (const auto& [name, size] : levels[0].exchanges) {
        sizes.push_back(size);
    }
    EXPECT_EQ(sizes, (std::vector<std::int64_t>{300, 200, 200, 100}));
    EXPECT_EQ(levels[0].exchanges[0].first, "ARCA");
    EXPECT_EQ(levels[0].exchanges[3].first, "NSDQ");
    EXPECT_EQ(std::count_if(levels[0].exchanges.begin(), levels[0].exchanges.end(),
                            [](const auto& p) { return p.first == "NSDQ"; }),
              2);
}

TEST(Aggregate, DirectionAndDepthCut) {
    DepthBook book("X");
    const std::vector<double> ladder = {10.03, 10.00, 10.05, 10.01, 10.04, 10.02};
    for (std::size_t i = 0; i < ladder.size(); ++i) {
        book.apply(bid(static_cast<std::int32_t>(i), ladder[i], 100));
        book.apply(ask(static_cast<std::int32_t>(i), ladder[i] + 1.0, 100));
    }
    EXPECT_EQ(prices(DepthBook::aggregate(book.bids(), 3, true)),
              (std::vector<double>{10.05, 10.04, 10.03}));
    EXPECT_EQ(prices(DepthBook::aggregate(book.asks(), 2, false)),
              (std::vector<double>{11.00, 11.01}));
    EXPECT_TRUE(DepthBook::aggregate(book.bids(), 0, true).empty());
    EXPECT_EQ(DepthBook::aggregate(book.bids(), 6, true).size(), 6u);
    EXPECT_EQ(
        DepthBook::aggregate(book.bids(), std::numeric_limits<std::uint64_t>::max(), true).size(),
        6u);
    EXPECT_TRUE(DepthBook::aggregate(DepthBook().bids(), 10, true).empty());
}

TEST(Aggregate, DepthOneKeepsTheBestBidLevel) {
    DepthBook book("X");
    book.apply(bid(0, 10.00, 100));
    book.apply(bid(1, 10.05, 100));
    const auto levels = DepthBook::aggregate(book.bids(), 1, true);
    EXPECT_EQ(prices(levels), std::vector<double>{10.05});
    EXPECT_EQ(book.best_bid(), 10.05);
}

TEST(Aggregate, TotalsSaturateInsteadOfOverflowing) {
    struct Case {
        std::vector<std::int64_t> sizes;  // rows of one level
        std::int64_t total;
    };
    const std::vector<Case> cases = {
        {{kInt64Max, kInt64Max}, kInt64Max}, {{kInt64Max - 1, 1}, kInt64Max},
        {{kInt64Max - 1, 2}, kInt64Max},     {{kInt64Max / 2 + 1, kInt64Max / 2 + 1, 1}, kInt64Max},
        {{1, kInt64Max, 1}, kInt64Max},      {{kInt64Max - 10, 3, 3}, kInt64Max - 4},
    };
    for (const auto& c : cases) {
        DepthBook book("X");
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            book.apply(ask(static_cast<std::int32_t>(i), 10.00, c.sizes[i]));
        }
        const auto levels = DepthBook::aggregate(book.asks(), 1, false);
        ASSERT_EQ(levels.size(), 1u);
        EXPECT_EQ(levels[0].total_size, c.total) << testing::PrintToString(c.sizes);
        EXPECT_EQ(levels[0].exchanges.size(), c.sizes.size());
    }
}

// The algorithm as written down, step by step, without any of the tricks of
// the real one: a map from key to level in visiting order, then stable sorts.
std::vector<AggregatedLevel> reference_aggregate(const DepthBook::Side& rows, std::uint64_t depth,
                                                 bool descending) {
    std::map<std::int64_t, AggregatedLevel> by_key;
    for (const auto& [position, r] : rows) {
        if (!std::isfinite(r.price)) {
            continue;
        }
        auto [it, created] = by_key.try_emplace(price_key(r.price));
        if (created) {
            it->second.price = r.price;
        }
        it->second.total_size += r.size;
        it->second.exchanges.emplace_back(r.market_maker, r.size);
    }
    std::vector<AggregatedLevel> levels;
    for (auto& [key, level] : by_key) {
        std::stable_sort(level.exchanges.begin(), level.exchanges.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
        levels.push_back(std::move(level));
    }
    std::stable_sort(levels.begin(), levels.end(), [descending](const auto& a, const auto& b) {
        return descending ? a.price > b.price : a.price < b.price;
    });
    if (levels.size() > depth) {
        levels.resize(depth);
    }
    return levels;
}

TEST(Aggregate, MatchesTheStepByStepAlgorithmOnRandomBooks) {
    log::Capture quiet(false);  // negative positions are refused, with a warning
    std::mt19937_64 rng(12345);
    const std::vector<std::string> makers = {"NSDQ", "ARCA", "EDGX",
                                             "BATS", "",     "A_VERY_LONG_MARKET_MAKER_NAME_XX"};
    std::vector<AggregatedLevel> reused;
    for (int round = 0; round < 200; ++round) {
        DepthBook book("X");
        const int rows = std::uniform_int_distribution<int>(0, 300)(rng);
        for (int i = 0; i < rows; ++i) {
            // A coarse grid with sub-key noise, so levels merge; sizes from a
            // small set, so ties in size are common.
            const double price = 100.0 + std::uniform_int_distribution<int>(-40, 40)(rng) * 0.01 +
                                 std::uniform_real_distribution<double>(0.0, 0.00004)(rng);
            const std::int64_t size = 100 * std::uniform_int_distribution<std::int64_t>(1, 4)(rng);
            const auto position = std::uniform_int_distribution<std::int32_t>(-5, 150)(rng);
            const auto& mm =
                makers[std::uniform_int_distribution<std::size_t>(0, makers.size() - 1)(rng)];
            book.apply(i % 7 == 6 ? del(DepthSide::Bid, position) : bid(position, price, size, mm));
        }
        if (round % 10 == 0) {
            book.apply(bid(1000, kNaN, 100));
        }
        for (std::uint64_t depth :
             {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{10}, std::uint64_t{500}}) {
            for (bool descending : {true, false}) {
                const auto expected = reference_aggregate(book.bids(), depth, descending);
                ASSERT_EQ(DepthBook::aggregate(book.bids(), depth, descending), expected)
                    << "round " << round << " depth " << depth << " descending " << descending;
                // The same into a vector that still holds the ladders of
                // every earlier book and depth.
                DepthBook::aggregate_into(book.bids(), depth, descending, reused);
                ASSERT_EQ(reused, expected) << "reused, round " << round << " depth " << depth;
            }
        }
    }
}

// ------------------------------------------------------------ PositionMap

TEST(PositionMap, MatchesAnOrderedMapUnderRandomInsertsAndErases) {
    struct KeySpace {
        const char* name;
        std::int32_t low;
        std::int32_t high;
    };
    // Dense small positions (the usual stream) and the full int32 range.
    for (const KeySpace space :
         {KeySpace{"dense", -3, 60}, KeySpace{"wide", std::numeric_limits<std::int32_t>::min(),
                                              std::numeric_limits<std::int32_t>::max()}}) {
        SCOPED_TRACE(space.name);
        std::mt19937 rng(7);
        std::uniform_int_distribution<std::int32_t> key(space.low, space.high);
        std::vector<std::int32_t> used;  // keys to revisit in the wide space
        PositionMap map;
        std::map<std::int32_t, DepthRow> expected;
        for (int step = 0; step < 20000; ++step) {
            std::int32_t k = key(rng);
            if (!used.empty() && rng() % 2 == 0) {
                k = used[rng() % used.size()];
            }
            if (rng() % 3 == 0) {
                EXPECT_EQ(map.erase(k), expected.erase(k) == 1);
            } else {
                DepthRow r{step % 5 == 0 ? std::string(40, 'x') : "MM", step * 0.5, step + 1};
                map.insert_or_assign(k, r);
                expected[k] = r;
                used.push_back(k);
            }
            if (step % 997 == 0 || step == 19999) {
                ASSERT_EQ(map.size(), expected.size());
                ASSERT_EQ(contents(map), expected);
                for (const std::int32_t probe : used) {
                    const auto it = expected.find(probe);
                    const DepthRow* found = map.find(probe);
                    ASSERT_EQ(found != nullptr, it != expected.end()) << probe;
                    if (found != nullptr) {
                        ASSERT_EQ(*found, it->second);
                    }
                }
            }
        }
        map.clear();
        EXPECT_TRUE(map.empty());
        EXPECT_EQ(map.begin(), map.end());
        EXPECT_EQ(map.find(used.front()), nullptr);
    }
}

}  // namespace
}  // namespace tapewell
