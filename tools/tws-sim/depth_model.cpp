#include "tws-sim/depth_model.hpp"

#include <algorithm>

#include "tws-sim/symbols.hpp"

namespace tapewell::sim {

std::uint64_t Rng::next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

std::uint32_t Rng::below(std::uint32_t n) {
    // Multiply-shift: unbiased enough for a simulation, and branch-free.
    return static_cast<std::uint32_t>(((next() >> 32) * static_cast<std::uint64_t>(n)) >> 32);
}

std::uint64_t mix_seed(std::uint64_t seed, std::string_view symbol, std::uint64_t salt) {
    // FNV-1a over the symbol, then one SplitMix round over everything.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (const char c : symbol) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ULL;
    }
    Rng r(seed ^ (h * 31) ^ (salt * 0x9E3779B97F4A7C15ULL));
    return r.next();
}

namespace {

constexpr int kMaxRows = 50;
constexpr std::size_t kMaxQuotesPerLevel = 4;

}  // namespace

DepthModel::DepthModel(std::uint64_t seed, std::int64_t start_price_cents, int rows,
                       std::int64_t units_per_dollar)
    : rng_(seed),
      rows_(std::clamp(rows, 1, kMaxRows)),
      units_per_dollar_(units_per_dollar > 0 ? units_per_dollar : kCentsPerDollar) {
    const std::int64_t bid = std::max<std::int64_t>(start_price_cents, 2 + rows_);
    bids_.push_back(make_level(bid));
    asks_.push_back(make_level(bid + 1 + rng_.below(2)));
    for (const Side side : {Side::Bid, Side::Ask}) {
        std::size_t count = 0;
        for (const auto& l : levels(side)) count += l.quotes.size();
        while (count < static_cast<std::size_t>(rows_) && add_far_level(side)) {
            count += levels(side).back().quotes.size();
        }
        flatten(side, vis(side));
    }
}

const std::vector<Quote>& DepthModel::visible(Side side) const {
    return side == Side::Bid ? vis_bids_ : vis_asks_;
}

std::int64_t DepthModel::best_bid() const {
    return bids_.front().price_cents;
}
std::int64_t DepthModel::best_ask() const {
    return asks_.front().price_cents;
}

void DepthModel::snapshot_inserts(std::vector<Change>& out) const {
    const std::size_t n = std::max(vis_bids_.size(), vis_asks_.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (i < vis_bids_.size()) {
            out.push_back({Side::Bid, static_cast<int>(i), Op::Insert, vis_bids_[i]});
        }
        if (i < vis_asks_.size()) {
            out.push_back({Side::Ask, static_cast<int>(i), Op::Insert, vis_asks_[i]});
        }
    }
}

std::int64_t DepthModel::lot() {
    // Mostly a few round lots, now and then a large resting order.
    if (rng_.chance(8)) return 100 * (10 + rng_.below(41));
    return 100 * (1 + rng_.below(9));
}

DepthModel::Level DepthModel::make_level(std::int64_t price_cents) {
    Level level{price_cents, {}};
    const std::uint32_t n = 1 + rng_.below(3);
    for (std::uint32_t i = 0; i < n; ++i) level.quotes.push_back({free_venue(level), lot()});
    return level;
}

std::uint8_t DepthModel::free_venue(const Level& level) {
    const auto venues = depth_venues();
    const auto count = static_cast<std::uint32_t>(venues.size());
    auto v = static_cast<std::uint8_t>(rng_.below(count));
    // At most kMaxQuotesPerLevel venues share a level, so a free one exists.
    const auto taken = [&](std::uint8_t x) {
        return std::any_of(level.quotes.begin(), level.quotes.end(),
                           [x](const VenueSize& q) { return q.venue == x; });
    };
    while (taken(v)) v = static_cast<std::uint8_t>((v + 1) % count);
    return v;
}

DepthModel::Slot DepthModel::locate(Side side, int position) const {
    const auto& ls = levels(side);
    auto left = static_cast<std::size_t>(position);
    for (std::size_t i = 0; i < ls.size(); ++i) {
        if (left < ls[i].quotes.size()) return {i, left};
        left -= ls[i].quotes.size();
    }
    return {ls.size(), 0};  // not reached for a visible position
}

bool DepthModel::add_far_level(Side side) {
    auto& ls = levels(side);
    const std::int64_t gap = rng_.chance(15) ? 2 : 1;
    const std::int64_t last = ls.back().price_cents;
    const std::int64_t price = side == Side::Bid ? last - gap : last + gap;
    if (price < 1) return false;  // a bid book cannot go below one cent
    ls.push_back(make_level(price));
    return true;
}

void DepthModel::refill_and_trim(Side side) {
    auto& ls = levels(side);
    std::size_t count = 0;
    for (const auto& l : ls) count += l.quotes.size();
    // A side may run a few rows short for a while (so that inserts and
    // deletes at its end happen), then levels come back at the far end.
    const auto floor = static_cast<std::size_t>(std::max(1, rows_ - 3));
    while (count < floor && add_far_level(side)) count += ls.back().quotes.size();
    // Keep only a little more than is visible.
    while (ls.size() > 1 &&
           count - ls.back().quotes.size() >= static_cast<std::size_t>(rows_) + 8) {
        count -= ls.back().quotes.size();
        ls.pop_back();
    }
}

void DepthModel::flatten(Side side, std::vector<Quote>& out) const {
    out.clear();
    for (const auto& l : levels(side)) {
        for (const auto& q : l.quotes) {
            if (out.size() == static_cast<std::size_t>(rows_)) return;
            out.push_back({q.venue, l.price_cents, q.size});
        }
    }
}

void DepthModel::diff(Side side, std::vector<Change>& out) {
    flatten(side, scratch_);
    auto& old = vis(side);
    const std::size_t common = std::min(old.size(), scratch_.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (!(old[i] == scratch_[i]))
            out.push_back({side, static_cast<int>(i), Op::Update, scratch_[i]});
    }
    for (std::size_t i = old.size(); i < scratch_.size(); ++i) {
        out.push_back({side, static_cast<int>(i), Op::Insert, scratch_[i]});
    }
    for (std::size_t i = old.size(); i > scratch_.size(); --i) {
        out.push_back({side, static_cast<int>(i - 1), Op::Delete, old[i - 1]});
    }
    old.swap(scratch_);
}

void DepthModel::step(std::vector<Change>& out) {
    const std::int64_t old_ask = vis_asks_.front().price_cents;
    const std::uint32_t r = rng_.below(100);
    if (r < 45) {
        size_change();
    } else if (r < 57) {
        venue_joins();
    } else if (r < 69) {
        venue_leaves();
    } else if (r < 93) {
        bool up = r < 81;  // as many ticks up as down: the walk has no drift
        // A bid book at one cent cannot tick down; it ticks up instead.
        if (!up && bids_.size() == 1 && bids_.front().price_cents <= 1) up = true;
        tick(up);
    } else {
        improve();
    }
    // Quotes fill a wide spread quickly, so that it stays a cent or a few
    // instead of growing with every tick.
    for (int k = 0; k < 3 && best_ask() - best_bid() > 1; ++k) {
        if (!rng_.chance(best_ask() - best_bid() >= 4 ? 90 : 35)) break;
        improve();
    }
    refill_and_trim(Side::Bid);
    refill_and_trim(Side::Ask);
    // Every row sent is at most its side's new or old best, so sending the
    // asks first when the new bid reaches the old ask (and the bids first
    // otherwise) keeps bid < ask after every single change.
    if (best_bid() >= old_ask) {
        diff(Side::Ask, out);
        diff(Side::Bid, out);
    } else {
        diff(Side::Bid, out);
        diff(Side::Ask, out);
    }
}

void DepthModel::size_change() {
    const Side side = rng_.chance(50) ? Side::Bid : Side::Ask;
    const auto& v = visible(side);
    const Slot s = locate(side, static_cast<int>(rng_.below(static_cast<std::uint32_t>(v.size()))));
    auto& q = levels(side)[s.level].quotes[s.quote];
    const std::int64_t old = q.size;
    while (q.size == old) q.size = lot();
}

void DepthModel::venue_joins() {
    const Side side = rng_.chance(50) ? Side::Bid : Side::Ask;
    auto& ls = levels(side);
    // Mostly near the touch, where the visible rows are.
    const auto reach = std::min<std::size_t>(ls.size(), 6);
    auto& level = ls[rng_.below(static_cast<std::uint32_t>(reach))];
    if (level.quotes.size() >= kMaxQuotesPerLevel) {
        size_change();
        return;
    }
    level.quotes.push_back({free_venue(level), lot()});
}

void DepthModel::venue_leaves() {
    const Side side = rng_.chance(50) ? Side::Bid : Side::Ask;
    auto& ls = levels(side);
    const auto& v = visible(side);
    const Slot s = locate(side, static_cast<int>(rng_.below(static_cast<std::uint32_t>(v.size()))));
    auto& level = ls[s.level];
    if (level.quotes.size() == 1) {
        if (ls.size() == 1) {
            size_change();
            return;
        }
        ls.erase(ls.begin() + static_cast<std::ptrdiff_t>(s.level));
        return;
    }
    level.quotes.erase(level.quotes.begin() + static_cast<std::ptrdiff_t>(s.quote));
}

void DepthModel::tick(bool up) {
    // The touch on one side is taken out; the other side often follows it
    // one cent, never as far as the new opposite touch.
    auto& taken = up ? asks_ : bids_;
    auto& follows = up ? bids_ : asks_;
    const std::int64_t old_touch = taken.front().price_cents;
    taken.erase(taken.begin());
    if (taken.empty()) taken.push_back(make_level(up ? old_touch + 1 : old_touch - 1));
    if (!rng_.chance(70)) return;
    const std::int64_t opposite = taken.front().price_cents;
    const std::int64_t price = follows.front().price_cents + (up ? 1 : -1);
    if (price >= 1 && (up ? price < opposite : price > opposite)) {
        follows.insert(follows.begin(), make_level(price));
    }
}

void DepthModel::improve() {
    if (best_ask() - best_bid() < 2) {
        size_change();
        return;
    }
    if (rng_.chance(50)) {
        bids_.insert(bids_.begin(), make_level(best_bid() + 1));
    } else {
        asks_.insert(asks_.begin(), make_level(best_ask() - 1));
    }
}

void DepthModel::size_updates(std::size_t count, std::vector<Change>& out) {
    for (std::size_t i = 0; i < count; ++i) {
        const Side side = (i % 2 == 0) ? Side::Bid : Side::Ask;
        auto& v = vis(side);
        const auto pos = static_cast<int>(rng_.below(static_cast<std::uint32_t>(v.size())));
        const Slot s = locate(side, pos);
        auto& q = levels(side)[s.level].quotes[s.quote];
        const std::int64_t old = q.size;
        while (q.size == old) q.size = lot();
        v[static_cast<std::size_t>(pos)].size = q.size;
        out.push_back({side, pos, Op::Update, v[static_cast<std::size_t>(pos)]});
    }
}

TradePrint DepthModel::next_trade() {
    TradePrint t;
    const std::uint32_t where = rng_.below(10);
    const std::int64_t bid = best_bid();
    const std::int64_t ask = best_ask();
    if (where < 4) {
        t.price_cents = bid;
    } else if (where < 8 || ask - bid < 2) {
        t.price_cents = ask;
    } else {
        t.price_cents =
            bid + 1 +
            static_cast<std::int64_t>(rng_.below(static_cast<std::uint32_t>(ask - bid - 1)));
    }
    const auto venues = trade_venues();
    t.venue = static_cast<std::uint8_t>(rng_.below(static_cast<std::uint32_t>(venues.size())));
    if (rng_.chance(12)) {
        // Odd lots print with their own condition code.
        t.size = 1 + rng_.below(99);
        t.conditions = "I";
    } else {
        t.size = 100 * (1 + rng_.below(rng_.chance(10) ? 50 : 5));
    }
    if (venues[t.venue] == "FINRA" && rng_.chance(30)) t.attr_mask = 2;
    return t;
}

}  // namespace tapewell::sim
