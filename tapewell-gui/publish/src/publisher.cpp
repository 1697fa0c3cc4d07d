#include "publish/publisher.hpp"

#include <algorithm>
#include <cmath>

#include "core/log.hpp"

namespace tapewell::gui {

namespace {

constexpr double kMaxExactIndex = 9007199254740992.0;  // 2^53

bool valid_tick(double tick) {
    return std::isfinite(tick) && tick > 0;
}

// Sums rows of one side by tick index into `out`, best price first.
void levels_of(const DepthBook::Side& rows, const PriceGrid& grid, bool descending,
               std::vector<HistoryLevel>& out) {
    out.clear();
    for (const auto& entry : rows) {
        const auto ticks = grid.to_ticks(entry.row.price);
        if (!ticks || entry.row.size <= 0) continue;
        out.push_back(HistoryLevel{*ticks, entry.row.size});
    }
    std::sort(out.begin(), out.end(), [descending](const HistoryLevel& a, const HistoryLevel& b) {
        return descending ? a.price_ticks > b.price_ticks : a.price_ticks < b.price_ticks;
    });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (kept > 0 && out[kept - 1].price_ticks == out[i].price_ticks) {
            out[kept - 1].size = saturating_add(out[kept - 1].size, out[i].size);
        } else {
            out[kept++] = out[i];
        }
    }
    out.resize(kept);
}

// Out of line and cold: add_trade is on every trade's path and this runs
// at most once per book.
[[gnu::cold, gnu::noinline]] void warn_refused_trade(const std::string& symbol,
                                                     const ibkr::TradeUpdate& trade) {
    log::gui()->warn(
        "Dropping trades with a size outside 0..{} for {} (first: size {} at price {}, {} UTC)",
        kMaxTradeSize, symbol, trade.size, trade.price, trade.time);
}

}  // namespace

void snapshot_depth(const DepthBook& book, std::uint64_t depth, DepthUpdatePayload& payload) {
    DepthBook::aggregate_into(book.bids(), depth, true, payload.bids);
    DepthBook::aggregate_into(book.asks(), depth, false, payload.asks);
    payload.best_bid = book.best_bid();
    payload.best_ask = book.best_ask();
    payload.update_count = book.update_count();
    payload.spread.reset();
    if (payload.best_bid && payload.best_ask) {
        payload.spread = *payload.best_ask - *payload.best_bid;
    }
}

void add_flow_metrics(DepthUpdatePayload& payload, MetricsTracker& tracker) {
    const FlowMetrics flow = tracker.update(payload.bids, payload.asks, payload.best_bid);
    payload.pressure = flow.pressure;
    payload.pressure_z = flow.pressure_z;
    payload.cumulative_delta = flow.cumulative_delta;
    payload.upticks = flow.upticks;
    payload.downticks = flow.downticks;
}

PriceGrid::PriceGrid(double tick) : tick_(valid_tick(tick) ? tick : kDefaultTick) {
    double scaled = tick_;
    for (int d = 0; d <= 9; ++d, scaled *= 10) {
        const double r = std::round(scaled);
        if (r >= 1 && std::fabs(scaled - r) < 1e-9 * r && r < 1e9) {
            unit_ = static_cast<std::int64_t>(r);
            decimals_ = d;
            return;
        }
    }
}

std::optional<std::int64_t> PriceGrid::to_ticks(double price) const {
    if (!std::isfinite(price)) return std::nullopt;
    const double index = std::round(price / tick_);
    if (!(std::fabs(index) < kMaxExactIndex)) return std::nullopt;
    return static_cast<std::int64_t>(index);
}

double PriceGrid::to_price(std::int64_t ticks) const {
    std::int64_t scaled = 0;
    if (unit_ != 0 && !__builtin_mul_overflow(ticks, unit_, &scaled) &&
        std::llabs(scaled) < (std::int64_t{1} << 53)) {
        return static_cast<double>(scaled) / std::pow(10.0, decimals_);
    }
    return static_cast<double>(ticks) * tick_;
}

double PriceGrid::step(std::int64_t factor) const {
    return factor == 1 ? tick_ : to_price(factor);
}

TradeSide SideClassifier::classify(double price, std::optional<double> best_bid,
                                   std::optional<double> best_ask) {
    const bool finite = std::isfinite(price);
    const std::optional<std::int64_t> key =
        finite ? std::optional<std::int64_t>(price_key(price)) : std::nullopt;
    TradeSide side = TradeSide::None;
    if (finite && (best_bid || best_ask)) {
        if (best_ask && price >= *best_ask) {
            side = TradeSide::Buy;
        } else if (best_bid && price <= *best_bid) {
            side = TradeSide::Sell;
        } else if (last_key_ && *key > *last_key_) {
            side = TradeSide::Buy;
        } else if (last_key_ && *key < *last_key_) {
            side = TradeSide::Sell;
        } else if (last_key_) {
            side = last_side_;  // zero tick: the side of the last move
        }
    }
    if (key) {
        last_key_ = key;
        if (side != TradeSide::None) last_side_ = side;
    }
    return side;
}

TradeSide SideClassifier::by_tick(double price) {
    if (!std::isfinite(price)) return TradeSide::None;
    const std::int64_t key = price_key(price);
    TradeSide side = TradeSide::None;
    if (last_key_ && key > *last_key_) {
        side = TradeSide::Buy;
    } else if (last_key_ && key < *last_key_) {
        side = TradeSide::Sell;
    } else if (last_key_) {
        side = last_side_;
    }
    last_key_ = key;
    if (side != TradeSide::None) last_side_ = side;
    return side;
}

Publisher::Publisher(std::string symbol, BookHistory::Limits limits, bool keep_history)
    : symbol_(std::move(symbol)), keep_history_(keep_history), book_(symbol_), history_(limits) {
    alerts_.set_symbol(symbol_);
}

void Publisher::start_session(std::string symbol) {
    symbol_ = std::move(symbol);
    grid_ = PriceGrid();
    bands_.clear();
    grid_fixed_ = false;
    book_ = DepthBook(symbol_);
    metrics_ = MetricsTracker();
    history_ = BookHistory(history_.limits());
    profile_ = VolumeProfile();
    sides_ = SideClassifier();
    page_sides_ = SideClassifier();
    newest_backfill_s_.reset();
    last_paged_s_ = 0;
    dropped_paged_ = 0;
    vol_delta_ = 0;
    refused_trades_ = 0;
    halted_ = false;
    halts_.clear();
    alerts_.reset();
    alerts_.set_symbol(symbol_);
    refusal_logged_ = false;
    book_dirty_ = false;
    column_dirty_ = false;
    pending_mark_ = HistoryMark::None;
    pending_trades_.clear();
    backfill_trades_.clear();
    folder_.reset();
}

void Publisher::set_column_step(std::uint32_t step_ms) {
    if (!is_time_step(step_ms) || step_ms == column_step_) return;
    column_step_ = step_ms;
    folder_.reset();
}

void Publisher::fold_tick(std::int64_t time_ms, bool new_column) {
    cells_.clear();
    last_cell_partial_ = false;
    if (column_step_ <= BookHistory::kFullResMs || !keep_history_) return;
    const ColumnFolder::Sink keep = [this](const HistoryColumn& c) { cells_.push_back(c); };
    if (!folder_) {
        folder_.emplace(column_step_);
        // The book resting now carries on into the first cell.
        if (!new_column && history_.columns() > 0) folder_->seed(column_, time_ms);
        partial_shown_ms_ = time_ms - kPartialCellEveryMs;
        folder_dirty_ = true;
    }
    const std::size_t before = cells_.size();
    if (new_column) {
        folder_->add(column_, keep);
        folder_dirty_ = true;
    }
    folder_->advance(time_ms + BookHistory::kFullResMs, keep);
    if (cells_.size() > before) folder_dirty_ = true;  // the next cell shows again
    if (folder_dirty_ && time_ms - partial_shown_ms_ >= kPartialCellEveryMs) {
        if (auto c = folder_->current()) {
            cells_.push_back(std::move(*c));
            last_cell_partial_ = true;
        }
        partial_shown_ms_ = time_ms;
        folder_dirty_ = false;
    }
}

void Publisher::set_tick(double tick) {
    if (!grid_fixed_) grid_ = PriceGrid(tick);
}

void Publisher::set_price_bands(ibkr::PriceBands bands) {
    if (!grid_fixed_) bands_ = std::move(bands);
}

void Publisher::fix_grid(double price) {
    if (grid_fixed_ || !std::isfinite(price)) return;
    grid_fixed_ = true;
    if (const auto increment = ibkr::increment_at(bands_, price)) grid_ = PriceGrid(*increment);
}

void Publisher::apply(const DepthUpdate& update) {
    book_.apply(update);
    book_dirty_ = true;
    column_dirty_ = true;
}

void Publisher::clear_book(HistoryMark mark) {
    book_.clear();
    book_dirty_ = true;
    column_dirty_ = true;
    pending_mark_ = std::max(pending_mark_, mark);
}

void Publisher::new_book(HistoryMark mark) {
    book_ = DepthBook(symbol_);
    metrics_ = MetricsTracker();
    refusal_logged_ = false;  // a new connection or subscription: its first refusal is told
    // As before a fresh book: nothing to publish until a record arrives.
    book_dirty_ = false;
    column_dirty_ = true;
    pending_mark_ = std::max(pending_mark_, mark);
}

void Publisher::begin_book(const std::string& symbol, HistoryMark mark) {
    if (symbol != symbol_) {
        start_session(symbol);
    } else {
        new_book(mark);
    }
}

std::optional<TradeSide> Publisher::add_trade(const ibkr::TradeUpdate& trade,
                                              std::int64_t time_ms) {
    // The one check of a trade's size, live and replayed: what passes it is
    // 0 .. kMaxTradeSize, so negating it below is exact and every sum of
    // such sizes stays far inside int64.
    if (trade.size < 0 || trade.size > kMaxTradeSize) [[unlikely]] {
        ++refused_trades_;
        if (!refusal_logged_) {
            refusal_logged_ = true;
            warn_refused_trade(symbol_, trade);
        }
        return std::nullopt;
    }
    if (trade.backfill) return add_backfill(trade);
    // A halt print, or while halted the resumption: TWS marks the first with
    // the past-limit bit, and the resumption is the next print at price 0,
    // size 0.
    if (trade.price == 0 && trade.size == 0 && (trade.past_limit || halted_)) [[unlikely]] {
        halted_ = !halted_;
        if (halts_.size() < kMaxPendingHalts) halts_.push_back({halted_, trade.time, time_ms});
        alerts_.on_halt(halted_, trade.time, time_ms);
        column_dirty_ = true;  // the map marks it at its time
        return std::nullopt;
    }
    const TradeSide side = sides_.classify(trade.price, book_.best_bid(), book_.best_ask());
    if (side == TradeSide::Buy) vol_delta_ = saturating_add(vol_delta_, trade.size);
    if (side == TradeSide::Sell) vol_delta_ = saturating_add(vol_delta_, -trade.size);
    fix_grid(trade.price);
    if (const auto ticks = grid_.to_ticks(trade.price)) {
        pending_trades_.push_back(HistoryTrade{time_ms, *ticks, trade.size, side});
    }
    column_dirty_ = true;  // a trade arrived: the next tick makes a column
    alerts_.on_trade(trade.price, trade.size, side, trade.time, time_ms);
    return side;
}

std::optional<TradeSide> Publisher::add_backfill(const ibkr::TradeUpdate& trade) {
    // A halt long over (or its resumption) is no trade, and no news now.
    if (trade.price == 0 && trade.size == 0) return std::nullopt;
    if (trade.paged) {
        const std::int64_t reach = static_cast<std::int64_t>(backfill_minutes_) * 60;
        if (!newest_backfill_s_ || trade.unix_s < *newest_backfill_s_ - reach) {
            ++dropped_paged_;
            return std::nullopt;
        }
        // A page older than the one before it starts the tick rule again:
        // its first print has no previous one here.
        if (trade.unix_s < last_paged_s_) page_sides_ = SideClassifier();
        last_paged_s_ = trade.unix_s;
    } else if (!newest_backfill_s_ || trade.unix_s > *newest_backfill_s_) {
        newest_backfill_s_ = trade.unix_s;
    }
    const TradeSide side = (trade.paged ? page_sides_ : sides_).by_tick(trade.price);
    if (side == TradeSide::Buy) vol_delta_ = saturating_add(vol_delta_, trade.size);
    if (side == TradeSide::Sell) vol_delta_ = saturating_add(vol_delta_, -trade.size);
    fix_grid(trade.price);
    if (const auto ticks = grid_.to_ticks(trade.price)) {
        std::int64_t time_ms = 0;
        if (__builtin_mul_overflow(trade.unix_s, std::int64_t{1000}, &time_ms)) time_ms = 0;
        backfill_trades_.push_back(HistoryTrade{time_ms, *ticks, trade.size, side, true});
    }
    if (trade.paged) return std::nullopt;  // older than the tape: not shown
    return side;
}

void Publisher::place_backfill(std::int64_t time_ms) {
    if (!keep_history_) {
        backfill_trades_.clear();
        return;
    }
    // Before the first column held, or before this tick's time when none is.
    const std::int64_t before = history_.first_ms().value_or(time_ms);
    std::stable_sort(
        backfill_trades_.begin(), backfill_trades_.end(),
        [](const HistoryTrade& a, const HistoryTrade& b) { return a.time_ms < b.time_ms; });
    std::vector<HistoryColumn> columns;
    for (const HistoryTrade& t : backfill_trades_) {
        profile_.add(t.price_ticks, t.size, t.side);
        if (t.time_ms >= before) {
            // Not older than the book's history: the next column takes it
            // (the profile has it now, so that column must not add it again).
            pending_trades_.push_back(t);
            column_dirty_ = true;
            continue;
        }
        const std::int64_t second = t.time_ms - ((t.time_ms % 1000) + 1000) % 1000;
        if (columns.empty() || columns.back().time_ms != second) {
            HistoryColumn c;
            c.time_ms = second;
            c.res_ms = BookHistory::kCoarseResMs;
            columns.push_back(std::move(c));
        }
        columns.back().trades.push_back(t);
    }
    backfill_trades_.clear();
    history_.add_before(columns);
}

void Publisher::take_halts(std::vector<HaltChange>& out) {
    out.clear();
    out.swap(halts_);
}

void Publisher::snapshot_column(std::int64_t time_ms) {
    HistoryColumn& c = column_;
    c.time_ms = time_ms;
    c.res_ms = BookHistory::kFullResMs;
    const auto bid = book_.best_bid();
    const auto ask = book_.best_ask();
    if (bid) fix_grid(*bid);
    if (ask) fix_grid(*ask);
    c.best_bid = bid ? grid_.to_ticks(*bid) : std::nullopt;
    c.best_ask = ask ? grid_.to_ticks(*ask) : std::nullopt;
    levels_of(book_.bids(), grid_, true, c.bids);
    levels_of(book_.asks(), grid_, false, c.asks);
    c.trades.swap(pending_trades_);
    pending_trades_.clear();
    // The profile is the sum of the columns' trades: a page that starts from
    // the profile and adds each new column's trades counts every trade once.
    for (const auto& t : c.trades) {
        if (!t.backfill) profile_.add(t.price_ticks, t.size, t.side);  // place_backfill added it
    }
    c.mark = pending_mark_;
    pending_mark_ = HistoryMark::None;
    history_.add(c);  // a copy: column_ stays readable for the caller
}

Publisher::Tick Publisher::tick(std::int64_t time_ms, std::uint64_t depth) {
    Tick out;
    if (book_dirty_) {
        snapshot_depth(book_, depth, payload_);
        add_flow_metrics(payload_, metrics_);
        payload_.vol_delta = vol_delta_;
        book_dirty_ = false;
        out.depth_update = true;
    }
    if (!backfill_trades_.empty()) {
        place_backfill(time_ms);
        out.backfill = true;
    }
    if (column_dirty_ && !keep_history_) {
        pending_trades_.clear();
        pending_mark_ = HistoryMark::None;
        column_dirty_ = false;
    }
    if (column_dirty_) {
        snapshot_column(time_ms);
        column_dirty_ = false;
        out.column = true;
    }
    fold_tick(time_ms, out.column);
    out.cells = !cells_.empty();
    for (HaltChange& h : halts_) h.time_ms = time_ms;  // published by this tick (alert_engine.hpp)
    alerts_.on_tick(time_ms, out.depth_update ? &payload_ : nullptr, depth);
    out.events = !halts_.empty() || !alerts_.fired().empty();
    return out;
}

}  // namespace tapewell::gui
