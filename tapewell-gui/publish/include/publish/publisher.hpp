// Publisher: the publish step of a session, the same for the live window and
// the offline replay. It owns the depth book, the flow metrics, the book's
// history, the session's volume profile and the aggressor side of the trades;
// it takes depth records and trades as they arrive and, on each publish tick
// it is given, says what to publish. It owns no thread and no clock: the live
// loop (publish_loop.hpp) drives it on the runtime's 100 ms timer, the replay
// (replay.hpp) on the recording's clock or its recorded ticks.
//
// The rule of one tick (tick()):
//  - a depth-update when at least one depth record was applied, or the book
//    was cleared or rebuilt, since the previous depth-update: the ladder cut
//    to the display depth, best prices, spread, flow metrics, vol_delta;
//  - a history column when the book changed, a trade arrived or a mark was
//    set since the previous column: the whole book on the tick grid, the
//    best prices, the trades since the previous column, the mark.
//
// A trade is classified against the book at the moment it is added
// (add_trade): at or above the best ask a buy, at or below the best bid a
// sell, strictly between (or with only one side) by the tick rule against
// the previous trade price (higher a buy, lower a sell, equal the previous
// side), none when the book is empty or nothing decides. vol_delta is the
// buy volume minus the sell volume since the session began.
//
// A trade's size is checked there too, for the live loop and the replay
// alike: one below 0 or above kMaxTradeSize (a broken or hostile peer) is
// refused and leaves no trace (no side, vol_delta, column or profile, and
// the caller shows no trade-update); refused_trades() counts them, and the
// first of each book is logged (a WARN naming the symbol and the size).
//
// A halt (TWS's print at price 0, size 0 with the past-limit bit, and the
// next such print, the resumption, whether or not it carries the bit) is not
// a trade either: add_trade answers nothing for it (not counted as refused),
// it leaves no trace in the sides, vol_delta, the columns or the profile,
// sets halted(), and waits in halts() for the next tick, which also makes a
// column at its time. The alert rules (alerts(), alert_engine.hpp) see every
// trade and halt as it is added and every tick.
//
// A back-filled trade (TradeUpdate::backfill: one of TWS's prints from
// before the request went live) met no book here: its side is the tick
// rule's alone, it counts in vol_delta, and at the next tick it goes into
// the history at its own time (one column per second, with no book, before
// the first column held: BookHistory::add_before; one not older than that
// goes into the next column like a live trade) and into the volume profile.
// The alert rules do not see it, and a halt print among them leaves no trace.
// A paged one (TradeUpdate::paged: from the pages asked for further back) is
// older than every print the tape holds: it goes into Vol Δ, the history
// and the profile like the others, sided by the tick rule within its page,
// but is never shown (add_trade returns nothing), and one older than
// backfill_minutes before the newest back-filled print of the session is
// dropped.
//
// A session is one symbol since its connect (start_session). Within it,
// new_book() (a reconnect, a resubscribe after 1101) and clear_book() (TWS
// 317, a depth change) start the book again but keep the history, the trade
// side state, the volume profile and vol_delta, and mark the next column;
// new_book() starts the flow metrics again too, clear_book() keeps them.
//
// Pure data; the owner serialises access (the live program keeps its one
// publisher behind an AppState mutex).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/book.hpp"
#include "core/metrics.hpp"
#include "ibkr/price_bands.hpp"
#include "ibkr/trade_update.hpp"
#include "publish/alert_engine.hpp"
#include "publish/book_history.hpp"
#include "publish/column_fold.hpp"
#include "publish/depth_update_payload.hpp"

namespace tapewell::gui {

// How often a live session publishes (the runtime's timer); a replay's ticks
// without recorded ones fall on the same grid.
inline constexpr std::chrono::milliseconds kPublishPeriod{100};

// The largest trade size the publish step takes, in shares. The largest
// prints of US stocks are tens of millions of shares; a billion is far above
// them, yet 9.2 billion such prints would be needed before a sum of sizes
// (vol_delta, a price's volume, a picture's totals) could leave the int64
// range, more than any session holds. The sums saturate all the same.
inline constexpr std::int64_t kMaxTradeSize = 1'000'000'000;

// The two halves of one depth publish, as tick() runs them, callable on their
// own (the benchmarks and the fuzz targets):
//
// snapshot_depth: writes into `payload` the book's ladder cut to `depth`
// levels a side, its best prices, the spread when both exist and its update
// count; the flow fields are left as they are. A payload kept from the
// previous publish is reused, storage included.
void snapshot_depth(const DepthBook& book, std::uint64_t depth, DepthUpdatePayload& payload);
// add_flow_metrics: feeds the snapshot's ladder and best bid to `tracker`
// (one update) and copies the resulting flow figures into `payload`.
void add_flow_metrics(DepthUpdatePayload& payload, MetricsTracker& tracker);

// The price grid of a contract: its minimum tick, prices as whole ticks.
class PriceGrid {
  public:
    static constexpr double kDefaultTick = 0.01;

    // A tick that is not a finite positive number is kDefaultTick.
    explicit PriceGrid(double tick = kDefaultTick);

    double tick() const { return tick_; }
    // The nearest tick index; none for a price that is not finite or whose
    // index would not be exact in a double (|index| >= 2^53).
    std::optional<std::int64_t> to_ticks(double price) const;
    // The price of a tick index, as the nearest double of its decimal text
    // (so 10023 ticks of 0.01 is written 100.23).
    double to_price(std::int64_t ticks) const;
    // The grid `factor` times as coarse (volume profile buckets).
    double step(std::int64_t factor) const;

  private:
    double tick_;
    std::int64_t unit_ = 0;  // tick * 10^decimals_, when the tick is a short decimal
    int decimals_ = 0;
};

// The Lee-Ready side of trades, one after the other.
class SideClassifier {
  public:
    TradeSide classify(double price, std::optional<double> best_bid,
                       std::optional<double> best_ask);
    // The tick rule alone (a print no book was kept for): higher than the
    // previous price a buy, lower a sell, equal the previous side.
    TradeSide by_tick(double price);

  private:
    std::optional<std::int64_t> last_key_;
    TradeSide last_side_ = TradeSide::None;
};

// A trading halt or its resumption, as the tape shows it.
struct HaltChange {
    bool halted = false;
    std::string time;          // the print's time of day, "HH:MM:SS"
    std::int64_t time_ms = 0;  // the tick that publishes it
    bool operator==(const HaltChange&) const = default;
};

class Publisher {
  public:
    struct Tick {
        bool depth_update = false;  // depth_payload() holds one to publish
        bool column = false;        // column() holds the new history column
        bool cells = false;         // cells() holds cells at column_step() to show
        bool events = false;        // halts() or alerts().fired() hold some to publish
        bool backfill = false;      // back-filled trades joined the history and the profile
    };

    // How often the cell in progress is shown at a coarse step.
    static constexpr std::int64_t kPartialCellEveryMs = 1000;
    // Halt changes kept for the next tick, at most.
    static constexpr std::size_t kMaxPendingHalts = 64;

    // `keep_history` false makes no columns at all (no history, no
    // profile): only to measure what they cost (bench/history_bench.cpp).
    explicit Publisher(std::string symbol = {}, BookHistory::Limits limits = {},
                       bool keep_history = true);

    // A new session for `symbol`: empty book, metrics, history and profile,
    // vol_delta 0, the default tick and no price bands.
    void start_session(std::string symbol);
    // How far before the newest back-filled print paged prints are kept
    // (the settings' backfill-minutes; 30 until told).
    void set_backfill_minutes(std::uint32_t minutes) { backfill_minutes_ = minutes; }
    // Paged prints dropped as older than that, since the session began.
    std::uint64_t dropped_paged() const { return dropped_paged_; }
    // The price grid of the session is fixed by its first price (the first
    // trade, or the best bid, else the best ask, of the first column that
    // has one): the increment its market rule's bands give at that price
    // (set_price_bands), else the contract's minimum tick (set_tick), else
    // kDefaultTick. A stock does not often cross a band's edge within a
    // day; prices beyond it are kept on the same grid. Both calls are taken
    // only before that first price (the lookup answers before the streams
    // start); later ones are ignored, so the history never holds two grids.
    void set_tick(double tick);
    void set_price_bands(ibkr::PriceBands bands);
    // Whether the grid is fixed (a price has been put on it).
    bool grid_fixed() const { return grid_fixed_; }

    void apply(const DepthUpdate& update);
    // Every row is stale: TWS reset its book (317, the default mark), or the
    // depth request is asked again on the same connection (a depth change:
    // HistoryMark::Resubscribe). The update count and metrics go on. Marks
    // the next column.
    void clear_book(HistoryMark mark = HistoryMark::Reset);
    // A fresh book and fresh flow metrics for the same symbol (`mark` says
    // why).
    void new_book(HistoryMark mark);
    // A connect's, reconnect's or resubscribe's book for `symbol`: for
    // another symbol than this session's, start_session(symbol); for the
    // same one, new_book(mark).
    void begin_book(const std::string& symbol, HistoryMark mark);

    // Classifies `trade` against the book now, counts it in vol_delta and
    // puts it in the next column (`time_ms`: its arrival), whose tick adds
    // it to the volume profile. Returns its side; nothing for a trade whose
    // size is outside 0 .. kMaxTradeSize, which is refused (counted, the
    // first of a book logged) and must not be shown, and nothing for a halt
    // print (above), which is not a trade.
    // A back-filled trade is placed at its own time (above), not `time_ms`.
    std::optional<TradeSide> add_trade(const ibkr::TradeUpdate& trade, std::int64_t time_ms);

    // One publish tick at `time_ms`, `depth` levels a side for the ladder.
    Tick tick(std::int64_t time_ms, std::uint64_t depth);

    // The step of the columns shown live (one of kTimeSteps; 100 at the
    // start): at a coarser one, each tick also folds the history columns
    // into cells of that step (ColumnFolder) and says which to show: every
    // finished cell, and the cell in progress (same time_ms, res_ms, a later
    // copy replaces it) at most every kPartialCellEveryMs while it changes.
    // A change of step starts the folding again at the next tick, from the
    // book resting then. A step that is not one of kTimeSteps is ignored.
    void set_column_step(std::uint32_t step_ms);
    std::uint32_t column_step() const { return column_step_; }
    // After a tick that said `cells`: the cells to show, oldest first; the
    // last is the cell in progress when last_cell_partial().
    const std::vector<HistoryColumn>& cells() const { return cells_; }
    bool last_cell_partial() const { return last_cell_partial_; }

    const DepthUpdatePayload& depth_payload() const { return payload_; }
    // Whether trading is halted (since the last halt print of this session).
    bool halted() const { return halted_; }
    // The halt changes since the last tick, oldest first; the caller clears
    // them once shown (take_halts).
    const std::vector<HaltChange>& halts() const { return halts_; }
    void take_halts(std::vector<HaltChange>& out);
    // The alert rules and their firings (kept across sessions; start_session
    // starts their state again).
    AlertEngine& alerts() { return alerts_; }
    const AlertEngine& alerts() const { return alerts_; }
    const HistoryColumn& column() const { return column_; }

    const std::string& symbol() const { return symbol_; }
    const DepthBook& book() const { return book_; }
    const BookHistory& history() const { return history_; }
    const VolumeProfile& profile() const { return profile_; }
    const PriceGrid& grid() const { return grid_; }
    std::int64_t vol_delta() const { return vol_delta_; }
    // Trades add_trade refused since the session began.
    std::uint64_t refused_trades() const { return refused_trades_; }

  private:
    void fix_grid(double price);
    void snapshot_column(std::int64_t time_ms);
    std::optional<TradeSide> add_backfill(const ibkr::TradeUpdate& trade);
    void place_backfill(std::int64_t time_ms);
    void fold_tick(std::int64_t time_ms, bool new_column);

    std::string symbol_;
    bool keep_history_ = true;
    PriceGrid grid_;
    ibkr::PriceBands bands_;
    bool grid_fixed_ = false;
    DepthBook book_;
    MetricsTracker metrics_;
    BookHistory history_;
    VolumeProfile profile_;
    SideClassifier sides_;
    SideClassifier page_sides_;  // the tick rule within one page of paged prints
    std::uint32_t backfill_minutes_ = 30;
    std::optional<std::int64_t> newest_backfill_s_;  // of the tick-by-tick request's back-fill
    std::int64_t last_paged_s_ = 0;
    std::uint64_t dropped_paged_ = 0;
    std::int64_t vol_delta_ = 0;
    std::uint64_t refused_trades_ = 0;
    bool halted_ = false;
    std::vector<HaltChange> halts_;
    AlertEngine alerts_;
    bool refusal_logged_ = false;  // for this book: new_book() logs the next one again

    bool book_dirty_ = false;    // since the last depth-update
    bool column_dirty_ = false;  // since the last column
    HistoryMark pending_mark_ = HistoryMark::None;
    std::vector<HistoryTrade> pending_trades_;
    std::vector<HistoryTrade> backfill_trades_;  // for the next tick, at their own times

    DepthUpdatePayload payload_;  // reused across ticks, storage included
    HistoryColumn column_;

    std::uint32_t column_step_ = BookHistory::kFullResMs;
    std::optional<ColumnFolder> folder_;  // at a coarse step, from its first tick
    bool folder_dirty_ = false;           // a column joined the cell since it was shown
    std::int64_t partial_shown_ms_ = 0;
    std::vector<HistoryColumn> cells_;
    bool last_cell_partial_ = false;
};

}  // namespace tapewell::gui
