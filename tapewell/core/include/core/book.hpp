// The Level II depth book of one symbol: one row per side and position, as
// the TWS depth stream describes it, and the price ladder built from it on
// demand.
//
// Pure data: no threads, no clock, no internal locking. The owner serialises
// access (the application keeps its one book behind a mutex). Nothing here
// fails or throws except on memory exhaustion. The only I/O is the warning a
// book logs the first time it refuses a record of each kind (see apply()).
//
// Records the book refuses (counted, and warned about once per book):
//   - an Insert or Update with a negative size: it is no quantity of shares,
//     and stored it would cancel other rows of its level out of the total and
//     turn the pressure and imbalance figures upside down;
//   - an Insert or Update at a position outside 0 .. kMaxPositions - 1.
// A Delete is never refused: its size is meaningless and a position that
// holds nothing is simply not there.
//
// Prices that are not finite (NaN, +inf, -inf): such a row is stored like any
// other, so that a later Delete or Update at its position behaves as TWS
// expects, but it is never part of an aggregated level and never a best price.
// A non-finite price cannot be ordered or shown, and the page's JSON has no
// form for it. Finite prices are never filtered, however large.
//
// Memory: a side holds at most kMaxPositions rows, and a row's market maker
// comes from the codec cut to 64 bytes, so what a peer can make a book hold
// is bounded whatever it sends: per side at most 2,048 slots of 64 bytes
// (the map keeps its load at one half) plus 1,000 names of 25..64 bytes on
// the heap (shorter ones are held in place), about 230 KiB, some 460 KiB for
// the book. Each ladder built from it (aggregate) copies each name once more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tapewell {

enum class DepthSide : std::uint8_t { Bid, Ask };

enum class DepthOperation : std::uint8_t { Insert, Update, Delete };

// The market maker or exchange of a depth row ("NSDQ", "DRCTEDGE"), any
// bytes. Names of up to kInline bytes (every venue TWS names) are held in
// place: a row moves from the reader through the queue into the book as a
// plain copy, with no allocation and no call. A longer name is held on the
// heap; names from TWS are at most 64 bytes (the codec cuts longer ones,
// wire::kMaxNameText), so that is at most 64 bytes more per row.
class MarketMaker {
  public:
    static constexpr std::size_t kInline = 24;

    MarketMaker() noexcept : inline_{} {}
    MarketMaker(std::string_view name) : inline_{} { assign(name); }  // NOLINT(implicit)
    MarketMaker(const std::string& name) : MarketMaker(std::string_view(name)) {}  // NOLINT
    MarketMaker(const char* name) : MarketMaker(std::string_view(name)) {}         // NOLINT
    MarketMaker(const MarketMaker& other) : inline_{} { assign(other.view()); }
    MarketMaker(MarketMaker&& other) noexcept { take(other); }
    MarketMaker& operator=(const MarketMaker& other) {
        assign(other.view());
        return *this;
    }
    MarketMaker& operator=(MarketMaker&& other) noexcept {
        if (this != &other) {
            release();
            take(other);
        }
        return *this;
    }
    MarketMaker& operator=(std::string_view name) {
        assign(name);
        return *this;
    }
    MarketMaker& operator=(const std::string& name) { return *this = std::string_view(name); }
    MarketMaker& operator=(const char* name) { return *this = std::string_view(name); }
    ~MarketMaker() { release(); }

    void assign(std::string_view name) {
        if (name.size() <= kInline) [[likely]] {
            char* const old = is_long() ? long_ : nullptr;
            copy_short(name.data(), name.size());
            size_ = static_cast<std::uint32_t>(name.size());
            delete[] old;
        } else {
            assign_long(name);
        }
    }

    // assign(name) for a name inside a larger buffer of which `readable`
    // bytes from name.data() on may be read: a short name is then taken with
    // one copy of fixed size (bytes past the name are copied but are not
    // part of it).
    void assign_from_buffer(std::string_view name, std::size_t readable) {
        if (name.size() <= 16 && readable >= 16 && !is_long()) [[likely]] {
            std::memcpy(inline_, name.data(), 16);
            size_ = static_cast<std::uint32_t>(name.size());
        } else {
            assign(name);
        }
    }

    std::string_view view() const noexcept { return {data(), size_}; }
    operator std::string_view() const noexcept { return view(); }  // NOLINT(implicit)
    std::string str() const { return std::string(view()); }
    const char* data() const noexcept { return is_long() ? long_ : inline_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    friend bool operator==(const MarketMaker& a, const MarketMaker& b) noexcept {
        return a.view() == b.view();
    }
    friend bool operator==(const MarketMaker& a, std::string_view b) noexcept {
        return a.view() == b;
    }
    friend bool operator==(const MarketMaker& a, const std::string& b) noexcept {
        return a.view() == b;
    }
    friend bool operator==(const MarketMaker& a, const char* b) noexcept {
        return a.view() == std::string_view(b);
    }

  private:
    bool is_long() const noexcept { return size_ > kInline; }
    // n <= kInline bytes into inline_: two fixed-size copies that overlap in
    // the middle, so that no library call is made for a few bytes.
    void copy_short(const char* from, std::size_t n) noexcept {
        if (from >= inline_ && from < inline_ + kInline) {
            std::memmove(inline_, from, n);  // a view of this very name
        } else if (n >= 8) {
            if (n >= 16) {
                std::memcpy(inline_, from, 16);
                std::memcpy(inline_ + n - 16, from + n - 16, 16);
            } else {
                std::memcpy(inline_, from, 8);
                std::memcpy(inline_ + n - 8, from + n - 8, 8);
            }
        } else if (n >= 4) {
            std::memcpy(inline_, from, 4);
            std::memcpy(inline_ + n - 4, from + n - 4, 4);
        } else if (n > 0) {
            inline_[0] = from[0];
            inline_[n / 2] = from[n / 2];
            inline_[n - 1] = from[n - 1];
        }
    }
    void assign_long(std::string_view name);  // out of line: the rare case
    void release() noexcept {
        if (is_long()) delete[] long_;
    }
    // Leaves `other` empty. A fixed-size copy of the whole storage: no branch
    // on the length and no call.
    void take(MarketMaker& other) noexcept {
        std::memcpy(inline_, other.inline_, kInline);
        size_ = other.size_;
        other.size_ = 0;
    }

    union {
        char inline_[kInline];
        char* long_;  // when size_ > kInline: size_ bytes, owned
    };
    std::uint32_t size_ = 0;  // payloads are at most 16 MiB
};

std::ostream& operator<<(std::ostream& out, const MarketMaker& name);

// One change of one depth row, as decoded from the depth stream.
struct DepthUpdate {
    std::int32_t position = 0;  // 0 is the top row; any value is accepted
    MarketMaker market_maker;   // empty when the message carries none
    DepthOperation operation = DepthOperation::Insert;
    DepthSide side = DepthSide::Bid;
    double price = 0.0;
    std::int64_t size = 0;  // whole shares

    bool operator==(const DepthUpdate&) const = default;
};

// What the book stores for one occupied position. Size is always > 0.
struct DepthRow {
    MarketMaker market_maker;
    double price = 0.0;
    std::int64_t size = 0;

    bool operator==(const DepthRow&) const = default;
};

// One price level of one side. `exchanges` holds one (name, size) pair per
// row of the level, largest size first; pairs are never merged by name.
// total_size is their sum, saturated at the int64 maximum; for a level built
// from a DepthBook it is > 0.
struct AggregatedLevel {
    double price = 0.0;
    std::int64_t total_size = 0;
    std::vector<std::pair<std::string, std::int64_t>> exchanges;

    bool operator==(const AggregatedLevel&) const = default;
};

// The price key that decides which rows share a level: price * 10000, rounded
// to nearest with halves away from zero, saturated to the int64 range; NaN
// gives 0. Non-decreasing in price, so ordering by key orders by price.
std::int64_t price_key(double price) noexcept;

// a + b, clamped to the int64 range instead of overflowing.
constexpr std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

// The rows of one side keyed by position: an open-addressing hash map with
// linear probing. Iteration visits (position, row) entries in slot order,
// which depends on the hash and on the history of inserts and erases; callers
// must not rely on it beyond being deterministic for a given history. Any
// insert or erase invalidates iterators and references.
class PositionMap {
  public:
    struct Entry {
        std::int32_t position = 0;
        DepthRow row;
    };

    class const_iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Entry;
        using difference_type = std::ptrdiff_t;
        using pointer = const Entry*;
        using reference = const Entry&;

        const_iterator() = default;
        reference operator*() const { return map_->slots_[index_].entry; }
        pointer operator->() const { return &map_->slots_[index_].entry; }
        const_iterator& operator++() {
            ++index_;
            skip_empty();
            return *this;
        }
        const_iterator operator++(int) {
            auto copy = *this;
            ++*this;
            return copy;
        }
        bool operator==(const const_iterator& other) const { return index_ == other.index_; }

      private:
        friend class PositionMap;
        const_iterator(const PositionMap* map, std::size_t index) : map_(map), index_(index) {
            skip_empty();
        }
        void skip_empty() {
            while (index_ < map_->slots_.size() && !map_->slots_[index_].used) {
                ++index_;
            }
        }
        const PositionMap* map_ = nullptr;
        std::size_t index_ = 0;
    };

    PositionMap() = default;

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, slots_.size()}; }

    // The row at `position`, or nullptr.
    const DepthRow* find(std::int32_t position) const noexcept;
    // Stores `row` at `position`, replacing any row there.
    void insert_or_assign(std::int32_t position, DepthRow row);
    // The row at `position`, created empty (no text, price 0, size 0) when
    // there is none; the caller fills it in. Lets a record's fields be moved
    // straight into the slot.
    DepthRow& find_or_insert(std::int32_t position);
    // Removes the row at `position`; returns whether there was one.
    bool erase(std::int32_t position) noexcept;
    // Removes every row; keeps the allocated slots for reuse.
    void clear() noexcept;

  private:
    struct Slot {
        Entry entry;
        bool used = false;
    };

    std::size_t home(std::int32_t position) const noexcept;
    void grow();

    std::vector<Slot> slots_;  // size is 0 or a power of two
    std::size_t size_ = 0;
    unsigned shift_ = 64;  // 64 - log2(slots_.size())
};

class DepthBook {
  public:
    using Side = PositionMap;

    // Positions a side may hold: 0 .. kMaxPositions - 1. TWS serves at most a
    // few dozen rows per side (the rows asked for), so this leaves ample room,
    // while a peer that keeps sending new positions (or negative ones) cannot
    // make the book, and the work of every publish, grow without bound: a side
    // holds at most kMaxPositions rows.
    static constexpr std::int32_t kMaxPositions = 1000;

    // An empty book for `symbol` (empty for the book that exists before the
    // first connect).
    explicit DepthBook(std::string symbol = {});

    // Applies one record: Delete, or a size of 0, removes the row at the
    // position (if any); Insert and Update store the row at the position,
    // replacing whatever is there. Other positions are never shifted. An
    // Insert or Update with a negative size, or at a position outside
    // 0 .. kMaxPositions - 1, changes nothing and is counted instead; the
    // first of each kind logs a WARN line (target tapewell::book) naming the
    // symbol and that record. Always adds 1 to update_count.
    void apply(const DepthUpdate& update);

    // The highest finite bid price / lowest finite ask price over all rows of
    // the side; absent when the side holds no row with a finite price.
    std::optional<double> best_bid() const noexcept;
    std::optional<double> best_ask() const noexcept;

    // The price ladder of one side: rows with equal price_key merged into one
    // level whose price is the first visited row's price, levels ordered by
    // price (highest first when `descending`), cut to the first `depth`
    // levels. Rows with non-finite prices are left out. Level totals saturate
    // instead of overflowing.
    static std::vector<AggregatedLevel> aggregate(const Side& rows, std::uint64_t depth,
                                                  bool descending);
    // The same ladder written into `out`, replacing what it held. Levels it
    // already holds are reused, storage included, so a caller that keeps one
    // vector across calls allocates only when the ladder grows.
    static void aggregate_into(const Side& rows, std::uint64_t depth, bool descending,
                               std::vector<AggregatedLevel>& out);

    // Empties both sides (TWS reset the book); update_count is kept.
    void clear() noexcept;

    const std::string& symbol() const noexcept { return symbol_; }
    const Side& bids() const noexcept { return bids_; }
    const Side& asks() const noexcept { return asks_; }
    // Records applied since creation, including Deletes that removed nothing
    // and refused records.
    std::uint64_t update_count() const noexcept { return update_count_; }
    // Records refused since creation, by reason and in all; clear() keeps them.
    std::uint64_t negative_size_count() const noexcept { return negative_size_count_; }
    std::uint64_t out_of_range_count() const noexcept { return out_of_range_count_; }
    std::uint64_t refused_count() const noexcept {
        return negative_size_count_ + out_of_range_count_;
    }

  private:
    std::string symbol_;
    Side bids_;
    Side asks_;
    std::uint64_t update_count_ = 0;
    std::uint64_t negative_size_count_ = 0;
    std::uint64_t out_of_range_count_ = 0;
};

}  // namespace tapewell
