#include "publish/column_fold.hpp"

#include <algorithm>
#include <limits>

namespace tapewell::gui {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

std::int64_t sat_add(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? kMax : std::numeric_limits<std::int64_t>::min();
    return r;
}

std::int64_t sat_mul(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r)) return (a < 0) != (b < 0) ? -kMax : kMax;
    return r;
}

}  // namespace

bool is_time_step(std::int64_t step_ms) {
    return std::find(std::begin(kTimeSteps), std::end(kTimeSteps), step_ms) != std::end(kTimeSteps);
}

ColumnFolder::ColumnFolder(std::uint32_t step_ms) : step_(step_ms > 0 ? step_ms : 1) {}

std::int64_t ColumnFolder::cell_of(std::int64_t time_ms) const {
    const std::int64_t step = step_;
    const std::int64_t rem = ((time_ms % step) + step) % step;
    return time_ms - rem;
}

void ColumnFolder::start_cell(std::int64_t cell_start) {
    cell_start_ = cell_start;
    covered_ms_ = 0;
    bids_.clear();
    asks_.clear();
    trades_.clear();
    trade_at_.clear();
    mark_ = HistoryMark::None;
    cell_has_data_ = false;
    best_bid_ = any_ ? resting_.best_bid : std::nullopt;
    best_ask_ = any_ ? resting_.best_ask : std::nullopt;
}

namespace {

// Adds `levels` x `ms` into `acc`, both sorted by `before` (a strict order
// of prices), through `scratch`.
template <typename Before>
void merge_into(std::vector<ColumnFolder::Acc>& acc, const std::vector<HistoryLevel>& levels,
                std::int64_t ms, std::vector<ColumnFolder::Acc>& scratch, Before before) {
    scratch.clear();
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < acc.size() || j < levels.size()) {
        if (j == levels.size() ||
            (i < acc.size() && before(acc[i].price_ticks, levels[j].price_ticks))) {
            scratch.push_back(acc[i++]);
        } else if (i == acc.size() || before(levels[j].price_ticks, acc[i].price_ticks)) {
            scratch.push_back({levels[j].price_ticks, sat_mul(levels[j].size, ms)});
            ++j;
        } else {
            scratch.push_back(
                {acc[i].price_ticks, sat_add(acc[i].size_ms, sat_mul(levels[j].size, ms))});
            ++i;
            ++j;
        }
    }
    acc.swap(scratch);
}

}  // namespace

void ColumnFolder::rest_until(std::int64_t time_ms) {
    if (time_ms <= now_) return;
    if (any_) {
        const std::int64_t ms = time_ms - now_;
        merge_into(bids_, resting_.bids, ms, scratch_,
                   [](std::int64_t a, std::int64_t b) { return a > b; });
        merge_into(asks_, resting_.asks, ms, scratch_,
                   [](std::int64_t a, std::int64_t b) { return a < b; });
        covered_ms_ += ms;
    }
    now_ = time_ms;
}

HistoryColumn ColumnFolder::build() const {
    HistoryColumn c;
    c.time_ms = cell_start_;
    c.res_ms = step_;
    c.best_bid = best_bid_;
    c.best_ask = best_ask_;
    const auto average = [&](const std::vector<Acc>& acc, std::vector<HistoryLevel>& out) {
        if (covered_ms_ <= 0) return;
        out.reserve(acc.size());
        for (const Acc& a : acc) {
            // Rounded to the nearest share; sizes are never negative.
            const std::int64_t size =
                a.size_ms / covered_ms_ + (a.size_ms % covered_ms_ * 2 >= covered_ms_ ? 1 : 0);
            if (size > 0) out.push_back({a.price_ticks, size});
        }
    };
    average(bids_, c.bids);
    average(asks_, c.asks);
    c.trades = trades_;
    c.mark = mark_;
    return c;
}

void ColumnFolder::finish(const Sink& sink) {
    if (covered_ms_ > 0 || !trades_.empty() || mark_ != HistoryMark::None) sink(build());
}

void ColumnFolder::advance(std::int64_t time_ms, const Sink& sink) {
    if (!any_) {
        now_ = std::max(now_, time_ms);
        return;
    }
    while (time_ms >= cell_start_ + step_) {
        const std::int64_t end = cell_start_ + step_;
        rest_until(end);
        const bool began_here = cell_has_data_;
        finish(sink);
        // After a cell no column began in, the cells up to `time_ms` would
        // all be the same: they are not made.
        start_cell(began_here ? end : cell_of(time_ms));
        now_ = std::max(now_, cell_start_);
    }
    rest_until(time_ms);
}

void ColumnFolder::seed(const HistoryColumn& column, std::int64_t time_ms) {
    if (any_) return;
    resting_ = column;
    resting_.trades.clear();
    any_ = true;
    now_ = time_ms;
    start_cell(cell_of(time_ms));
}

void ColumnFolder::add(const HistoryColumn& column, const Sink& sink) {
    if (!any_) {
        now_ = std::max(now_, column.time_ms);
        any_ = true;
        resting_ = HistoryColumn{};
        start_cell(cell_of(now_));
    } else {
        advance(column.time_ms, sink);
    }
    resting_.time_ms = column.time_ms;
    resting_.bids = column.bids;
    resting_.asks = column.asks;
    resting_.best_bid = column.best_bid;
    resting_.best_ask = column.best_ask;
    best_bid_ = column.best_bid;
    best_ask_ = column.best_ask;
    for (const HistoryTrade& t : column.trades) {
        const std::int64_t key = t.price_ticks * 4 + static_cast<std::int64_t>(t.side);
        auto [it, fresh] = trade_at_.try_emplace(key, trades_.size());
        if (fresh) {
            trades_.push_back(t);
        } else {
            trades_[it->second].size = sat_add(trades_[it->second].size, t.size);
            trades_[it->second].backfill = trades_[it->second].backfill && t.backfill;
        }
    }
    mark_ = std::max(mark_, column.mark);
    cell_has_data_ = true;
}

std::optional<HistoryColumn> ColumnFolder::current() const {
    if (!any_) return std::nullopt;
    return build();
}

void ColumnFolder::flush(const Sink& sink) {
    if (!any_) return;
    finish(sink);
    start_cell(cell_start_ + step_);
    now_ = std::max(now_, cell_start_);
}

}  // namespace tapewell::gui
