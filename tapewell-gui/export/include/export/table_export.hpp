// TableExport: the tables of an export (docs/export-format.md) written as a
// replay applies and publishes (a ReplayObserver): book.csv (each depth row
// and book reset in the order the session applied them), trades.csv (each
// trade with its side) and top.csv (each depth-update's top of book and
// figures), and what session.json says of the session.
//
// The range. Rows are written from the first record at or after `from_ns`
// to the last before `to_ns`, in the order the session took them in (a
// trade or row whose record came a little before one already written is
// still written: nothing between is left out). When the range starts after
// the recording's start, book.csv opens with a reset row (reason
// "range-start") and the book as it was then, as insert rows (reason
// "snapshot"), so that the book can be rebuilt from the file alone.
//
// Memory: each table holds at most a piece of bytes (TableFile), and
// session.json lists at most kMaxSegmentsListed segments: flat in the
// recording's size. One thread (the replay's); not copyable. A failed write
// is kept and stops every further row; finish() reports it.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "export/table_file.hpp"
#include "publish/publisher.hpp"
#include "replay/replay_observer.hpp"

namespace tapewell::exporter {

struct ExportRange {
    std::int64_t from_ns = std::numeric_limits<std::int64_t>::min();
    std::int64_t to_ns = std::numeric_limits<std::int64_t>::max();
    bool from_given = false;  // a snapshot of the book opens book.csv
};

// Rows written, per table (the header lines not counted).
struct ExportCounts {
    std::uint64_t book_rows = 0;  // depth rows, snapshot rows included
    std::uint64_t resets = 0;     // reset rows
    std::uint64_t trades = 0;
    std::uint64_t tops = 0;
    bool operator==(const ExportCounts&) const = default;
};

class TableExport final : public gui::ReplayObserver {
  public:
    static constexpr std::size_t kMaxSegmentsListed = 10'000;

    struct Segment {
        std::uint32_t index = 0;
        record::SegmentHeader header;
        std::optional<std::int64_t> last_ns;  // the latest record of it that was applied
    };

    // `book` is the replay's (Publisher::book() of its engine), read when the
    // range opens to write the snapshot.
    TableExport(TableFile book_csv, TableFile trades_csv, TableFile top_csv,
                const gui::Publisher& publisher, ExportRange range);

    void segment(const record::SegmentHeader& header, std::uint32_t index) override;
    void contract(const ibkr::wire::ContractDetails& details) override;
    void depth_row(const DepthUpdate& row, std::int64_t arrival_ns, std::uint32_t segment) override;
    void book_reset(gui::BookReset reset, std::int64_t time_ns, std::uint32_t segment) override;
    void trade(const gui::ObservedTrade& trade) override;
    void published(std::int64_t time_ns, const gui::DepthUpdatePayload& payload) override;

    // Closes the three tables (every byte on disk). The first failure of any write.
    Status finish();

    const ExportCounts& counts() const { return counts_; }
    // Whether any record fell in the range (a range's snapshot is written
    // only before the first one).
    bool any_rows() const {
        return counts_.book_rows + counts_.resets + counts_.trades + counts_.tops > 0;
    }
    const std::vector<Segment>& segments() const { return segments_; }
    std::uint64_t segments_seen() const { return segments_seen_; }
    const std::optional<ibkr::wire::ContractDetails>& contract_details() const { return contract_; }

  private:
    // Whether a record at `t` is written (opens the range, with its snapshot).
    bool take(std::int64_t t, std::uint32_t segment);
    void write_snapshot(std::int64_t t, std::uint32_t segment);
    void write_book_row(const DepthUpdate& row, std::int64_t t, std::uint32_t segment,
                        std::string_view reason);
    void write_reset(std::string_view reason, std::int64_t t, std::uint32_t segment);
    void done_with(TableFile& file);

    TableFile book_;
    TableFile trades_;
    TableFile top_;
    const gui::Publisher& publisher_;
    ExportRange range_;
    enum class State { Before, Open, Closed } state_ = State::Before;
    ExportCounts counts_;
    std::vector<Segment> segments_;
    std::uint64_t segments_seen_ = 0;
    std::optional<ibkr::wire::ContractDetails> contract_;
    std::optional<Error> error_;
};

// The column names of the tables, in order.
extern const std::vector<std::string_view> kBookColumns;
extern const std::vector<std::string_view> kTradeColumns;
extern const std::vector<std::string_view> kTopColumns;

}  // namespace tapewell::exporter
