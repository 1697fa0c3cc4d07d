// ColumnFolder: the book's history at a coarser time step, one cell per
// `step_ms` of wall time (cells start at multiples of the step since the
// epoch), for the heatmap zoomed out and its scroll-back.
//
// A cell is what the columns resting during its time say:
//  - bids and asks: the size resting at each price averaged over the part of
//    the cell a column covered (a column rests from its time until the next
//    column's), rounded to whole shares; a price that rested on both sides
//    during the cell is in both lists; highest bid first, lowest ask first;
//  - best bid and ask: those of the last column that rested in the cell;
//  - trades: the cell's trades merged per price and side (their total size,
//    at the time of the first), in the order their first trade came;
//  - mark: the strongest mark of the columns that began in the cell.
// A cell whose time no column began in (a quiet book) is made once, right
// after the cell before it, from the column that rests through it; the
// cells after that are the same and are not made (a reader extends a cell
// until the next one, as it does the columns).
//
// Feed the columns oldest first (add), and tell it how far time has gone
// (advance); every finished cell goes to the sink. current() is the cell in
// progress as folded so far (the live edge). Pure data: no clock, no
// threads; the owner serialises access.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "publish/book_history.hpp"

namespace tapewell::gui {

// The heatmap's time steps, ms per pixel column, finest first.
inline constexpr std::uint32_t kTimeSteps[] = {100,  250,   500,   1000, 2000,
                                               5000, 10000, 30000, 60000};
// Whether `step_ms` is one of kTimeSteps.
bool is_time_step(std::int64_t step_ms);

class ColumnFolder {
  public:
    using Sink = std::function<void(const HistoryColumn&)>;

    // `step_ms` > 0 (one of kTimeSteps in the program).
    explicit ColumnFolder(std::uint32_t step_ms);

    std::uint32_t step_ms() const { return step_; }

    // Time goes on to `column.time_ms` (finishing the cells it passes), then
    // `column` rests from its time on; its trades and mark join its cell. A
    // column older than the time reached is taken at that time.
    void add(const HistoryColumn& column, const Sink& sink);
    // Time goes on to `time_ms` with the last column resting; each cell that
    // ends at or before it is finished and given to `sink`.
    void advance(std::int64_t time_ms, const Sink& sink);
    // Only for a folder fed nothing yet: `column` rests from `time_ms` on,
    // as if it had been added then (its trades and mark are not taken).
    void seed(const HistoryColumn& column, std::int64_t time_ms);
    // The cell in progress as folded up to the time reached; none before the
    // first column.
    std::optional<HistoryColumn> current() const;
    // Gives the cell in progress to `sink` as it is (the end of a range).
    void flush(const Sink& sink);

    // One price's resting size summed over the cell's time.
    struct Acc {
        std::int64_t price_ticks = 0;
        std::int64_t size_ms = 0;  // size x ms, saturated
    };

  private:
    std::int64_t cell_of(std::int64_t time_ms) const;
    void start_cell(std::int64_t cell_start);
    void rest_until(std::int64_t time_ms);
    HistoryColumn build() const;
    void finish(const Sink& sink);

    std::uint32_t step_;
    bool any_ = false;  // a column rests
    std::int64_t now_ = 0;
    std::int64_t cell_start_ = 0;
    std::int64_t covered_ms_ = 0;
    HistoryColumn resting_;
    bool rested_in_cell_ = false;  // the resting column took part in this cell
    std::vector<Acc> bids_;        // highest first
    std::vector<Acc> asks_;        // lowest first
    std::vector<Acc> scratch_;
    std::optional<std::int64_t> best_bid_;
    std::optional<std::int64_t> best_ask_;
    std::vector<HistoryTrade> trades_;
    std::unordered_map<std::int64_t, std::size_t> trade_at_;  // price x side -> index in trades_
    HistoryMark mark_ = HistoryMark::None;
    bool cell_has_data_ = false;
};

}  // namespace tapewell::gui
