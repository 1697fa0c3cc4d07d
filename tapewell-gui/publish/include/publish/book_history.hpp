// BookHistory: what the book looked like at every publish tick of a session,
// kept for the heatmap and its scroll-back, in a fixed memory budget.
//
// One column per publish tick that saw a change (the book, a trade or a
// mark): the total size resting at every price of the whole book (both
// sides, every level, on the contract's tick grid), the best bid and ask,
// the trades since the previous column and an optional mark (the book was
// reset or rebuilt: sizes before the mark are not carried over).
//
// Resolution: every column (100 ms) for the most recent kFullResolution
// (15 minutes, plus at most one block); older columns are coarsened to one
// per second of wall time: the book of the second's last column, every
// trade of the second, the strongest mark of the second, at the time of the
// second's first column. Budget: the encoded columns take at most
// Limits::budget_bytes; when a column would take the total past it, the
// OLDEST columns are dropped, whole blocks at a time (per-second ones first,
// then full-resolution ones), and first_ms() moves forward. At the busy load
// of the benchmarks (2 x 20 levels, 50 trades/s) a 6.5-hour day takes a
// fraction of the budget, so nothing is dropped there.
//
// Columns are stored varint-encoded in blocks of about 64 KiB, each block
// indexed by its first and last time, so a range query finds its first
// block by binary search and decodes at most one block it does not return.
//
// Times are ms since the Unix epoch and must not go backwards (a column
// older than the last one is stored at the last one's time); only
// add_before() puts columns in front of the first. Prices are tick
// indices (price / tick, rounded); sizes whole shares. Pure data: no clock,
// no threads, no I/O; the owner serialises access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tapewell::gui {

enum class TradeSide : std::uint8_t { None, Buy, Sell };

// "buy", "sell" or "".
const char* to_text(TradeSide side);

// Why the book started again at a column; a larger value is the stronger
// mark when several fall into one coarsened column.
enum class HistoryMark : std::uint8_t { None, Reset, Resubscribe, Reconnect };

// null (for None), "reset", "resubscribe", "reconnect".
const char* to_text(HistoryMark mark);

struct HistoryTrade {
    std::int64_t time_ms = 0;
    std::int64_t price_ticks = 0;
    std::int64_t size = 0;
    TradeSide side = TradeSide::None;
    bool backfill = false;  // one of TWS's prints from before the session went live
    bool operator==(const HistoryTrade&) const = default;
};

struct HistoryLevel {
    std::int64_t price_ticks = 0;
    std::int64_t size = 0;  // > 0
    bool operator==(const HistoryLevel&) const = default;
};

struct HistoryColumn {
    std::int64_t time_ms = 0;
    std::uint32_t res_ms = 100;  // 100: full resolution; 1000: one per second
    std::optional<std::int64_t> best_bid;
    std::optional<std::int64_t> best_ask;
    std::vector<HistoryLevel> bids;  // highest price first
    std::vector<HistoryLevel> asks;  // lowest price first
    std::vector<HistoryTrade> trades;
    HistoryMark mark = HistoryMark::None;
    bool operator==(const HistoryColumn&) const = default;
};

class BookHistory {
  public:
    static constexpr std::int64_t kFullResolutionMs = 15 * 60 * 1000;
    static constexpr std::uint32_t kFullResMs = 100;
    static constexpr std::uint32_t kCoarseResMs = 1000;

    struct Limits {
        std::size_t budget_bytes = std::size_t{48} << 20;  // the encoded columns
        std::int64_t full_resolution_ms = kFullResolutionMs;
        std::size_t block_bytes = std::size_t{64} << 10;
    };

    BookHistory() : BookHistory(Limits{}) {}
    explicit BookHistory(Limits limits);

    // Stores one column (its res_ms is set to 100), then coarsens what has
    // aged past the full-resolution span and drops the oldest blocks while
    // over the budget.
    void add(HistoryColumn column);
    // Stores columns from before the first one held (a back-fill's trades,
    // with no book): `columns` oldest first, each older than first_ms(),
    // kept at their res_ms in the per-second part. A column that is not
    // older than the one before it or than first_ms() is left out. Then
    // drops the oldest blocks while over the budget (these first).
    void add_before(const std::vector<HistoryColumn>& columns);

    // Calls `each` with every stored column whose time is in [from_ms, to_ms],
    // oldest first, until it returns false.
    void scan(std::int64_t from_ms, std::int64_t to_ms,
              const std::function<bool(const HistoryColumn&)>& each) const;

    std::optional<std::int64_t> first_ms() const;
    // The time from which the columns hold a book: the first column add()
    // stored, or first_ms() once the budget dropped it; none before add().
    std::optional<std::int64_t> book_from_ms() const;
    std::optional<std::int64_t> last_ms() const;
    // Columns held, and bytes taken by their encoding (the budget's measure;
    // the few bytes of the block index come on top).
    std::size_t columns() const;
    std::size_t bytes() const;
    // Columns dropped for the budget since the history began.
    std::uint64_t dropped_columns() const { return dropped_columns_; }
    const Limits& limits() const { return limits_; }

  private:
    struct Block {
        std::int64_t first_ms = 0;
        std::int64_t last_ms = 0;
        std::uint32_t count = 0;
        std::string bytes;
    };
    struct Store {
        std::deque<Block> blocks;
        std::size_t bytes = 0;
        std::size_t columns = 0;
        void append(const HistoryColumn& c, std::size_t block_bytes);
        void drop_front();
    };

    void age(std::int64_t now_ms);
    void enforce_budget();
    static void scan_store(const Store& store, std::int64_t from_ms, std::int64_t to_ms,
                           const std::function<bool(const HistoryColumn&)>& each, bool& go_on);

    Limits limits_;
    Store coarse_;  // older part, one column per second
    Store fine_;    // the most recent part, every column
    std::int64_t last_time_ms_ = 0;
    bool any_ = false;
    std::optional<std::int64_t> book_from_ms_;
    std::uint64_t dropped_columns_ = 0;
};

// Session volume at price from the trades, by aggressor side, in buckets of
// `ticks_per_bucket()` ticks (1 until the profile holds more than
// kMaxBuckets prices, then doubled as often as needed: a price that wanders
// all day cannot grow it without bound).
class VolumeProfile {
  public:
    static constexpr std::size_t kMaxBuckets = 16384;

    struct Volume {
        std::int64_t buy = 0;
        std::int64_t sell = 0;
        std::int64_t other = 0;
        std::int64_t total() const;
    };

    void add(std::int64_t price_ticks, std::int64_t size, TradeSide side);
    std::int64_t ticks_per_bucket() const { return ticks_per_bucket_; }
    // Buckets by their first tick index, ascending.
    const std::vector<std::pair<std::int64_t, Volume>>& buckets() const { return buckets_; }
    // The bucket with the largest total (the lowest on a tie); none when empty.
    std::optional<std::int64_t> point_of_control() const;

  private:
    std::int64_t bucket_of(std::int64_t price_ticks) const;
    void coarsen();

    std::int64_t ticks_per_bucket_ = 1;
    std::vector<std::pair<std::int64_t, Volume>> buckets_;  // sorted by key
};

}  // namespace tapewell::gui
