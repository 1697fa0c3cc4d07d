#include "publish/book_history.hpp"

#include <algorithm>
#include <limits>

#include "core/book.hpp"

namespace tapewell::gui {

const char* to_text(TradeSide side) {
    switch (side) {
        case TradeSide::Buy:
            return "buy";
        case TradeSide::Sell:
            return "sell";
        case TradeSide::None:
            break;
    }
    return "";
}

const char* to_text(HistoryMark mark) {
    switch (mark) {
        case HistoryMark::Reset:
            return "reset";
        case HistoryMark::Resubscribe:
            return "resubscribe";
        case HistoryMark::Reconnect:
            return "reconnect";
        case HistoryMark::None:
            break;
    }
    return nullptr;
}

namespace {

// Column encoding inside a block (every integer a LEB128 varint, signed ones
// zigzagged):
//   time: delta from the block's previous column (the first: from the block's first_ms)
//   flags: mark (bits 0-1), has bid (2), has ask (3), per second (4)
//   best bid (abs), best ask (delta from the best bid, or abs)
//   bid count, bids: first price abs, then (previous - price) > 0; size
//   ask count, asks: first price abs, then (price - previous) > 0; size
//   trade count, trades: (column time - trade time), price (delta from the
//   previous trade's, the first from the column's first level or 0), size,
//   side (bits 0-1) and back-fill (bit 2) in one byte
void put_varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

std::uint64_t zigzag(std::int64_t v) {
    return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}

std::int64_t unzigzag(std::uint64_t v) {
    return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}

void put_signed(std::string& out, std::int64_t v) {
    put_varint(out, zigzag(v));
}

// Differences of values that fit int64 may not: computed modulo 2^64 and
// read back the same way, so any two values round-trip.
std::int64_t wrap_sub(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}
std::int64_t wrap_add(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

struct Cursor {
    const char* p;
    const char* end;
    std::uint64_t varint() {
        std::uint64_t v = 0;
        for (unsigned shift = 0; p < end && shift < 64; shift += 7) {
            const auto b = static_cast<std::uint8_t>(*p++);
            v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
            if ((b & 0x80) == 0) break;
        }
        return v;
    }
    std::int64_t signed_() { return unzigzag(varint()); }
};

void encode(std::string& out, const HistoryColumn& c, std::int64_t prev_ms) {
    put_signed(out, wrap_sub(c.time_ms, prev_ms));
    unsigned flags = static_cast<unsigned>(c.mark) & 3U;
    if (c.best_bid) flags |= 1U << 2;
    if (c.best_ask) flags |= 1U << 3;
    if (c.res_ms != BookHistory::kFullResMs) flags |= 1U << 4;
    out.push_back(static_cast<char>(flags));
    if (c.best_bid) put_signed(out, *c.best_bid);
    if (c.best_ask) put_signed(out, c.best_bid ? wrap_sub(*c.best_ask, *c.best_bid) : *c.best_ask);
    auto levels = [&out](const std::vector<HistoryLevel>& side, bool descending) {
        put_varint(out, side.size());
        for (std::size_t i = 0; i < side.size(); ++i) {
            if (i == 0) {
                put_signed(out, side[i].price_ticks);
            } else {
                put_signed(out, descending
                                    ? wrap_sub(side[i - 1].price_ticks, side[i].price_ticks)
                                    : wrap_sub(side[i].price_ticks, side[i - 1].price_ticks));
            }
            put_signed(out, side[i].size);
        }
    };
    levels(c.bids, true);
    levels(c.asks, false);
    put_varint(out, c.trades.size());
    std::int64_t prev_price =
        c.bids.empty() ? (c.asks.empty() ? 0 : c.asks[0].price_ticks) : c.bids[0].price_ticks;
    for (const auto& t : c.trades) {
        put_signed(out, wrap_sub(c.time_ms, t.time_ms));
        put_signed(out, wrap_sub(t.price_ticks, prev_price));
        prev_price = t.price_ticks;
        put_signed(out, t.size);
        out.push_back(static_cast<char>(static_cast<unsigned>(t.side) | (t.backfill ? 4U : 0U)));
    }
}

void decode(Cursor& in, HistoryColumn& c, std::int64_t prev_ms) {
    c.time_ms = wrap_add(prev_ms, in.signed_());
    const unsigned flags = in.p < in.end ? static_cast<std::uint8_t>(*in.p++) : 0U;
    c.mark = static_cast<HistoryMark>(flags & 3U);
    c.res_ms = (flags & (1U << 4)) != 0 ? BookHistory::kCoarseResMs : BookHistory::kFullResMs;
    c.best_bid.reset();
    c.best_ask.reset();
    if ((flags & (1U << 2)) != 0) c.best_bid = in.signed_();
    if ((flags & (1U << 3)) != 0) {
        const std::int64_t v = in.signed_();
        c.best_ask = c.best_bid ? wrap_add(*c.best_bid, v) : v;
    }
    auto levels = [&in](std::vector<HistoryLevel>& side, bool descending) {
        const std::uint64_t n = in.varint();
        side.clear();
        for (std::uint64_t i = 0; i < n && in.p < in.end; ++i) {
            HistoryLevel l;
            const std::int64_t v = in.signed_();
            if (i == 0) {
                l.price_ticks = v;
            } else {
                l.price_ticks = descending ? wrap_sub(side.back().price_ticks, v)
                                           : wrap_add(side.back().price_ticks, v);
            }
            l.size = in.signed_();
            side.push_back(l);
        }
    };
    levels(c.bids, true);
    levels(c.asks, false);
    const std::uint64_t n = in.varint();
    c.trades.clear();
    std::int64_t prev_price =
        c.bids.empty() ? (c.asks.empty() ? 0 : c.asks[0].price_ticks) : c.bids[0].price_ticks;
    for (std::uint64_t i = 0; i < n && in.p < in.end; ++i) {
        HistoryTrade t;
        t.time_ms = wrap_sub(c.time_ms, in.signed_());
        t.price_ticks = wrap_add(prev_price, in.signed_());
        prev_price = t.price_ticks;
        t.size = in.signed_();
        const unsigned side = in.p < in.end ? static_cast<std::uint8_t>(*in.p++) : 0U;
        t.side = static_cast<TradeSide>((side & 3U) % 3U);
        t.backfill = (side & 4U) != 0;
        c.trades.push_back(t);
    }
}

// Calls `each` for every column of a block, oldest first, until it returns false.
template <class Each>
bool decode_block(const std::string& bytes, std::int64_t first_ms, std::uint32_t count,
                  Each&& each) {
    Cursor in{bytes.data(), bytes.data() + bytes.size()};
    HistoryColumn c;
    std::int64_t prev = first_ms;
    for (std::uint32_t i = 0; i < count; ++i) {
        decode(in, c, prev);
        prev = c.time_ms;
        if (!each(c)) return false;
    }
    return true;
}

}  // namespace

void BookHistory::Store::append(const HistoryColumn& c, std::size_t block_bytes) {
    // A block ends only where a new second begins, so that the columns of
    // one second are coarsened together.
    const bool new_block = blocks.empty() || (blocks.back().bytes.size() >= block_bytes &&
                                              c.time_ms / 1000 != blocks.back().last_ms / 1000);
    if (new_block) {
        if (!blocks.empty()) {
            Block& done = blocks.back();
            bytes -= done.bytes.capacity();
            done.bytes.shrink_to_fit();
            bytes += done.bytes.capacity();
        }
        blocks.push_back(Block{c.time_ms, c.time_ms, 0, {}});
        blocks.back().bytes.reserve(block_bytes + block_bytes / 4);
        bytes += blocks.back().bytes.capacity();
    }
    Block& b = blocks.back();
    const std::size_t before = b.bytes.capacity();
    encode(b.bytes, c, b.count == 0 ? b.first_ms : b.last_ms);
    bytes += b.bytes.capacity() - before;
    b.last_ms = c.time_ms;
    ++b.count;
    ++columns;
}

void BookHistory::Store::drop_front() {
    bytes -= blocks.front().bytes.capacity();
    columns -= blocks.front().count;
    blocks.pop_front();
}

BookHistory::BookHistory(Limits limits) : limits_(limits) {}

void BookHistory::add(HistoryColumn column) {
    if (any_ && column.time_ms < last_time_ms_) column.time_ms = last_time_ms_;
    for (auto& t : column.trades) t.time_ms = std::min(t.time_ms, column.time_ms);
    column.res_ms = kFullResMs;
    fine_.append(column, limits_.block_bytes);
    last_time_ms_ = column.time_ms;
    any_ = true;
    if (!book_from_ms_) book_from_ms_ = column.time_ms;
    age(column.time_ms);
    enforce_budget();
}

void BookHistory::add_before(const std::vector<HistoryColumn>& columns) {
    const std::optional<std::int64_t> first = first_ms();
    Store earlier;
    std::optional<std::int64_t> last;
    for (const HistoryColumn& c : columns) {
        if ((first && c.time_ms >= *first) || (last && c.time_ms <= *last)) continue;
        earlier.append(c, limits_.block_bytes);
        last = c.time_ms;
    }
    if (!last) return;
    Block& filled = earlier.blocks.back();
    earlier.bytes -= filled.bytes.capacity();
    filled.bytes.shrink_to_fit();
    earlier.bytes += filled.bytes.capacity();
    coarse_.blocks.insert(coarse_.blocks.begin(), std::make_move_iterator(earlier.blocks.begin()),
                          std::make_move_iterator(earlier.blocks.end()));
    coarse_.bytes += earlier.bytes;
    coarse_.columns += earlier.columns;
    if (!any_) {
        last_time_ms_ = *last;
        any_ = true;
    }
    enforce_budget();
}

void BookHistory::age(std::int64_t now_ms) {
    // Whole blocks whose last column is older than the full-resolution span
    // (never the block being filled) become per-second columns.
    while (fine_.blocks.size() > 1 &&
           wrap_sub(now_ms, fine_.blocks.front().last_ms) > limits_.full_resolution_ms) {
        const Block& b = fine_.blocks.front();
        std::optional<HistoryColumn> group;
        std::int64_t group_second = 0;
        auto flush = [&] {
            if (group) coarse_.append(*group, limits_.block_bytes);
            group.reset();
        };
        decode_block(b.bytes, b.first_ms, b.count, [&](const HistoryColumn& c) {
            const std::int64_t second = c.time_ms / 1000;
            if (group && second != group_second) flush();
            if (!group) {
                group = c;
                group->res_ms = kCoarseResMs;
                group_second = second;
                return true;
            }
            // The second's last book, all its trades, its strongest mark.
            group->best_bid = c.best_bid;
            group->best_ask = c.best_ask;
            group->bids = c.bids;
            group->asks = c.asks;
            group->trades.insert(group->trades.end(), c.trades.begin(), c.trades.end());
            group->mark = std::max(group->mark, c.mark);
            return true;
        });
        flush();
        fine_.drop_front();
    }
}

void BookHistory::enforce_budget() {
    while (coarse_.bytes + fine_.bytes > limits_.budget_bytes) {
        if (!coarse_.blocks.empty()) {
            dropped_columns_ += coarse_.blocks.front().count;
            coarse_.drop_front();
        } else if (fine_.blocks.size() > 1) {
            dropped_columns_ += fine_.blocks.front().count;
            fine_.drop_front();
        } else {
            break;  // the block being filled stays, whatever its size
        }
    }
}

void BookHistory::scan_store(const Store& store, std::int64_t from_ms, std::int64_t to_ms,
                             const std::function<bool(const HistoryColumn&)>& each, bool& go_on) {
    // The first block that may hold from_ms: the first whose last column is not before it.
    auto it = std::lower_bound(store.blocks.begin(), store.blocks.end(), from_ms,
                               [](const Block& b, std::int64_t t) { return b.last_ms < t; });
    for (; go_on && it != store.blocks.end() && it->first_ms <= to_ms; ++it) {
        decode_block(it->bytes, it->first_ms, it->count, [&](const HistoryColumn& c) {
            if (c.time_ms > to_ms) return false;
            if (c.time_ms >= from_ms && !each(c)) {
                go_on = false;
                return false;
            }
            return true;
        });
    }
}

void BookHistory::scan(std::int64_t from_ms, std::int64_t to_ms,
                       const std::function<bool(const HistoryColumn&)>& each) const {
    if (from_ms > to_ms) return;
    bool go_on = true;
    scan_store(coarse_, from_ms, to_ms, each, go_on);
    if (go_on) scan_store(fine_, from_ms, to_ms, each, go_on);
}

std::optional<std::int64_t> BookHistory::first_ms() const {
    if (!coarse_.blocks.empty()) return coarse_.blocks.front().first_ms;
    if (!fine_.blocks.empty()) return fine_.blocks.front().first_ms;
    return std::nullopt;
}

std::optional<std::int64_t> BookHistory::book_from_ms() const {
    const auto first = first_ms();
    if (!book_from_ms_ || !first) return std::nullopt;
    return std::max(*book_from_ms_, *first);
}

std::optional<std::int64_t> BookHistory::last_ms() const {
    if (!fine_.blocks.empty()) return fine_.blocks.back().last_ms;
    if (!coarse_.blocks.empty()) return coarse_.blocks.back().last_ms;
    return std::nullopt;
}

std::size_t BookHistory::columns() const {
    return coarse_.columns + fine_.columns;
}

std::size_t BookHistory::bytes() const {
    return coarse_.bytes + fine_.bytes;
}

std::int64_t VolumeProfile::Volume::total() const {
    std::int64_t sum = 0;
    for (const std::int64_t v : {buy, sell, other}) {
        if (__builtin_add_overflow(sum, v, &sum)) return std::numeric_limits<std::int64_t>::max();
    }
    return sum;
}

std::int64_t VolumeProfile::bucket_of(std::int64_t price_ticks) const {
    // Floor division, so that negative indices bucket like positive ones.
    std::int64_t q = price_ticks / ticks_per_bucket_;
    if (price_ticks % ticks_per_bucket_ != 0 && price_ticks < 0) --q;
    return q * ticks_per_bucket_;
}

void VolumeProfile::coarsen() {
    ticks_per_bucket_ *= 2;
    std::vector<std::pair<std::int64_t, Volume>> merged;
    for (const auto& [key, v] : buckets_) {
        const std::int64_t k = bucket_of(key);
        if (merged.empty() || merged.back().first != k) merged.emplace_back(k, Volume{});
        Volume& m = merged.back().second;
        m.buy = saturating_add(m.buy, v.buy);
        m.sell = saturating_add(m.sell, v.sell);
        m.other = saturating_add(m.other, v.other);
    }
    buckets_ = std::move(merged);
}

void VolumeProfile::add(std::int64_t price_ticks, std::int64_t size, TradeSide side) {
    if (size <= 0) return;
    const std::int64_t key = bucket_of(price_ticks);
    auto it = std::lower_bound(buckets_.begin(), buckets_.end(), key,
                               [](const auto& b, std::int64_t k) { return b.first < k; });
    if (it == buckets_.end() || it->first != key) {
        if (buckets_.size() >= kMaxBuckets && ticks_per_bucket_ < (std::int64_t{1} << 60)) {
            coarsen();
            add(price_ticks, size, side);
            return;
        }
        it = buckets_.insert(it, {key, Volume{}});
    }
    Volume& v = it->second;
    std::int64_t& slot = side == TradeSide::Buy    ? v.buy
                         : side == TradeSide::Sell ? v.sell
                                                   : v.other;
    slot = saturating_add(slot, size);
}

std::optional<std::int64_t> VolumeProfile::point_of_control() const {
    std::optional<std::int64_t> best;
    std::int64_t best_total = -1;
    for (const auto& [key, v] : buckets_) {
        const std::int64_t t = v.total();
        if (t > best_total) {
            best_total = t;
            best = key;
        }
    }
    return best;
}

}  // namespace tapewell::gui
