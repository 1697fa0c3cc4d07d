#include "core/book.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <ostream>
#include <span>

#include "core/log.hpp"

namespace tapewell {

// The header's memory figure counts 64-byte slots: an entry and the used flag.
static_assert(sizeof(PositionMap::Entry) <= 56);

void MarketMaker::assign_long(std::string_view name) {
    // Copied before the old storage goes: the name may be a view of it.
    char* const copy = new char[name.size()];
    std::memcpy(copy, name.data(), name.size());
    release();
    long_ = copy;
    size_ = static_cast<std::uint32_t>(name.size());
}

std::ostream& operator<<(std::ostream& out, const MarketMaker& name) {
    return out << name.view();
}

std::int64_t price_key(double price) noexcept {
    if (std::isnan(price)) {
        return 0;
    }
    // std::round rounds halves away from zero. The bounds are compared as
    // doubles because casting an out-of-range double to int64 is undefined.
    const double scaled = std::round(price * 10000.0);
    constexpr double kTwoTo63 = 9223372036854775808.0;
    if (scaled >= kTwoTo63) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (scaled < -kTwoTo63) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(scaled);
}

// ---------------------------------------------------------------- PositionMap

std::size_t PositionMap::home(std::int32_t position) const noexcept {
    // Fibonacci hashing: positions are mostly small consecutive numbers, and
    // the multiply spreads them over the table while the high bits pick the
    // slot, so no run of neighbours forms a long probe chain.
    const auto key = static_cast<std::uint64_t>(static_cast<std::uint32_t>(position));
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> shift_);
}

const DepthRow* PositionMap::find(std::int32_t position) const noexcept {
    if (slots_.empty()) {
        return nullptr;
    }
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = home(position);; i = (i + 1) & mask) {
        const Slot& slot = slots_[i];
        if (!slot.used) {
            return nullptr;
        }
        if (slot.entry.position == position) {
            return &slot.entry.row;
        }
    }
}

void PositionMap::insert_or_assign(std::int32_t position, DepthRow row) {
    find_or_insert(position) = std::move(row);
}

DepthRow& PositionMap::find_or_insert(std::int32_t position) {
    std::size_t i = 0;
    if (!slots_.empty()) {
        const std::size_t mask = slots_.size() - 1;
        for (i = home(position); slots_[i].used; i = (i + 1) & mask) {
            if (slots_[i].entry.position == position) {
                return slots_[i].entry.row;
            }
        }
    }
    // Load factor at most one half: probe chains stay short and every chain
    // ends at an empty slot, which erase() relies on.
    if ((size_ + 1) * 2 > slots_.size()) {
        grow();
        const std::size_t mask = slots_.size() - 1;
        for (i = home(position); slots_[i].used; i = (i + 1) & mask) {
        }
    }
    Slot& slot = slots_[i];
    slot.entry.position = position;
    slot.used = true;
    ++size_;
    return slot.entry.row;  // empty: free slots are kept reset
}

bool PositionMap::erase(std::int32_t position) noexcept {
    if (slots_.empty()) {
        return false;
    }
    const std::size_t mask = slots_.size() - 1;
    std::size_t hole = home(position);
    for (;; hole = (hole + 1) & mask) {
        if (!slots_[hole].used) {
            return false;
        }
        if (slots_[hole].entry.position == position) {
            break;
        }
    }
    // Backward-shift deletion instead of tombstones: a book that sees
    // millions of deletes and inserts never degrades or needs a rehash.
    // An entry after the hole moves into it unless its home slot lies
    // cyclically in (hole, j], where it is already reachable.
    for (std::size_t j = (hole + 1) & mask; slots_[j].used; j = (j + 1) & mask) {
        const std::size_t h = home(slots_[j].entry.position);
        const bool reachable = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
        if (!reachable) {
            slots_[hole].entry = std::move(slots_[j].entry);
            hole = j;
        }
    }
    slots_[hole].entry = Entry{};  // releases a long market-maker text
    slots_[hole].used = false;
    --size_;
    return true;
}

void PositionMap::clear() noexcept {
    for (Slot& slot : slots_) {
        if (slot.used) {
            slot.entry = Entry{};
            slot.used = false;
        }
    }
    size_ = 0;
}

void PositionMap::grow() {
    const std::size_t capacity = slots_.empty() ? 32 : slots_.size() * 2;
    std::vector<Slot> old(capacity);
    old.swap(slots_);
    shift_ = 64U - static_cast<unsigned>(std::countr_zero(capacity));
    const std::size_t mask = capacity - 1;
    for (Slot& slot : old) {
        if (!slot.used) {
            continue;
        }
        std::size_t i = home(slot.entry.position);
        while (slots_[i].used) {
            i = (i + 1) & mask;
        }
        slots_[i].entry = std::move(slot.entry);
        slots_[i].used = true;
    }
}

// ------------------------------------------------------------------ DepthBook

DepthBook::DepthBook(std::string symbol) : symbol_(std::move(symbol)) {}

namespace {

const char* side_name(DepthSide side) {
    return side == DepthSide::Bid ? "bid" : "ask";
}

// Out of line and cold: apply() is the per-record hot path and these run at
// most twice per book.
[[gnu::cold, gnu::noinline]] void warn_negative_size(const std::string& symbol,
                                                     const DepthUpdate& update) {
    log::get(log::kTargetBook)
        ->warn(
            "Dropping depth records with a negative size for {} (first: {} position {}, size {})",
            symbol, side_name(update.side), update.position, update.size);
}

[[gnu::cold, gnu::noinline]] void warn_out_of_range(const std::string& symbol,
                                                    const DepthUpdate& update) {
    log::get(log::kTargetBook)
        ->warn("Dropping depth records at positions outside 0..{} for {} (first: {} position {})",
               DepthBook::kMaxPositions - 1, symbol, side_name(update.side), update.position);
}

}  // namespace

void DepthBook::apply(const DepthUpdate& update) {
    ++update_count_;
    Side& side = update.side == DepthSide::Bid ? bids_ : asks_;
    // A size of 0 is TWS's other way of saying the row is gone; storing it
    // would break the invariant that every stored row has a size above 0.
    if (update.operation == DepthOperation::Delete || update.size == 0) {
        side.erase(update.position);
        return;
    }
    if (update.size < 0) {
        // Once per book, that is once per session: a peer that sends such
        // records sends many, and one line says all there is to say.
        if (negative_size_count_++ == 0) {
            warn_negative_size(symbol_, update);
        }
        return;
    }
    if (update.position < 0 || update.position >= kMaxPositions) {
        if (out_of_range_count_++ == 0) {
            warn_out_of_range(symbol_, update);
        }
        return;
    }
    // Fields go straight into the slot: no temporary row.
    DepthRow& row = side.find_or_insert(update.position);
    row.market_maker = update.market_maker;
    row.price = update.price;
    row.size = update.size;
}

namespace {

template <class Better>
std::optional<double> best_price(const PositionMap& rows, Better better) {
    std::optional<double> best;
    for (const auto& [position, row] : rows) {
        if (std::isfinite(row.price) && (!best || better(row.price, *best))) {
            best = row.price;
        }
    }
    return best;
}

struct Item {
    std::int64_t key;
    std::size_t order;  // visiting order, the tie-breaker that makes std::sort stable
    const DepthRow* row;
};

// Sorting items in place with an explicit tie-breaker gives the result of a
// stable sort without the temporary buffer std::stable_sort allocates.
void build_levels(std::span<Item> items, std::uint64_t depth, bool descending,
                  std::vector<AggregatedLevel>& out) {
    std::sort(items.begin(), items.end(), [descending](const Item& a, const Item& b) {
        if (a.key != b.key) {
            return descending ? a.key > b.key : a.key < b.key;
        }
        return a.order < b.order;
    });

    std::size_t levels = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i == 0 || items[i].key != items[i - 1].key) {
            ++levels;
        }
    }
    const auto kept = static_cast<std::size_t>(std::min<std::uint64_t>(depth, levels));
    out.resize(kept);

    auto first = items.begin();
    for (std::size_t filled = 0; filled < kept; ++filled) {
        auto last = std::find_if(first, items.end(),
                                 [key = first->key](const Item& item) { return item.key != key; });
        // Levels left from an earlier call keep the storage of their
        // exchange lists: only the contents are replaced.
        AggregatedLevel& level = out[filled];
        level.total_size = 0;
        level.exchanges.clear();
        // Key order equals price order, so the level takes its first visited
        // row's price before the rows are reordered by size.
        level.price = first->row->price;
        std::sort(first, last, [](const Item& a, const Item& b) {
            if (a.row->size != b.row->size) {
                return a.row->size > b.row->size;
            }
            return a.order < b.order;
        });
        level.exchanges.reserve(static_cast<std::size_t>(last - first));
        for (auto it = first; it != last; ++it) {
            level.total_size = saturating_add(level.total_size, it->row->size);
            level.exchanges.emplace_back(it->row->market_maker.view(), it->row->size);
        }
        first = last;
    }
}

}  // namespace

std::optional<double> DepthBook::best_bid() const noexcept {
    return best_price(bids_, [](double a, double b) { return a > b; });
}

std::optional<double> DepthBook::best_ask() const noexcept {
    return best_price(asks_, [](double a, double b) { return a < b; });
}

std::vector<AggregatedLevel> DepthBook::aggregate(const Side& rows, std::uint64_t depth,
                                                  bool descending) {
    std::vector<AggregatedLevel> out;
    aggregate_into(rows, depth, descending, out);
    return out;
}

void DepthBook::aggregate_into(const Side& rows, std::uint64_t depth, bool descending,
                               std::vector<AggregatedLevel>& out) {
    if (depth == 0 || rows.empty()) {
        out.clear();
        return;
    }
    // A book of a few dozen rows sorts in a stack buffer; only unusually deep
    // books pay for a heap scratch area.
    constexpr std::size_t kInline = 128;
    std::array<Item, kInline> inline_items;
    std::vector<Item> heap_items;
    std::span<Item> items;
    if (rows.size() <= kInline) {
        items = std::span<Item>(inline_items.data(), rows.size());
    } else {
        heap_items.resize(rows.size());
        items = heap_items;
    }
    std::size_t n = 0;
    for (const auto& [position, row] : rows) {
        if (std::isfinite(row.price)) {
            items[n] = Item{price_key(row.price), n, &row};
            ++n;
        }
    }
    build_levels(items.first(n), depth, descending, out);
}

void DepthBook::clear() noexcept {
    bids_.clear();
    asks_.clear();
}

}  // namespace tapewell
