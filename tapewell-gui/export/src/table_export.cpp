#include "export/table_export.hpp"

#include <algorithm>
#include <utility>

#include "export/csv.hpp"

namespace tapewell::exporter {

const std::vector<std::string_view> kBookColumns{"recv_time", "recv_ns", "segment",      "position",
                                                 "operation", "side",    "market_maker", "price",
                                                 "size",      "reason"};
const std::vector<std::string_view> kTradeColumns{
    "recv_time", "recv_ns",    "segment",    "trade_time", "price", "size",
    "exchange",  "conditions", "past_limit", "unreported", "side",  "backfill"};
const std::vector<std::string_view> kTopColumns{
    "time",          "time_ns",   "best_bid",  "best_bid_size", "best_ask",
    "best_ask_size", "spread",    "pressure",  "pressure_z",    "cumulative_delta",
    "upticks",       "downticks", "vol_delta", "update_count"};

namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;

const char* operation_text(DepthOperation op) {
    switch (op) {
        case DepthOperation::Insert:
            return "insert";
        case DepthOperation::Update:
            return "update";
        case DepthOperation::Delete:
            return "delete";
    }
    return "";
}

const char* side_text(DepthSide side) {
    return side == DepthSide::Bid ? "bid" : "ask";
}

// TWS's time in seconds as a time of the table (any int64: saturated).
std::int64_t seconds_to_ns(std::int64_t s) {
    std::int64_t ns = 0;
    if (__builtin_mul_overflow(s, kNsPerSecond, &ns)) {
        return s < 0 ? std::numeric_limits<std::int64_t>::min()
                     : std::numeric_limits<std::int64_t>::max();
    }
    return ns;
}

}  // namespace

TableExport::TableExport(TableFile book_csv, TableFile trades_csv, TableFile top_csv,
                         const gui::Publisher& publisher, ExportRange range)
    : book_(std::move(book_csv)),
      trades_(std::move(trades_csv)),
      top_(std::move(top_csv)),
      publisher_(publisher),
      range_(range) {
    append_csv_header(book_.buffer(), kBookColumns);
    append_csv_header(trades_.buffer(), kTradeColumns);
    append_csv_header(top_.buffer(), kTopColumns);
}

void TableExport::segment(const record::SegmentHeader& header, std::uint32_t index) {
    ++segments_seen_;
    if (segments_.size() < kMaxSegmentsListed) segments_.push_back(Segment{index, header, {}});
}

void TableExport::contract(const ibkr::wire::ContractDetails& details) {
    if (!contract_) contract_ = details;
}

bool TableExport::take(std::int64_t t, std::uint32_t segment) {
    if (error_) return false;
    if (state_ == State::Before) {
        if (t < range_.from_ns) return false;
        if (t >= range_.to_ns) {
            state_ = State::Closed;  // nothing fell in the range: no snapshot either
            return false;
        }
        state_ = State::Open;
        if (range_.from_given) write_snapshot(range_.from_ns, segment);
    }
    if (state_ == State::Open && t >= range_.to_ns) state_ = State::Closed;
    if (state_ != State::Open) return false;
    if (!segments_.empty() && segments_.back().index == segment) {
        Segment& s = segments_.back();
        s.last_ns = s.last_ns ? std::max(*s.last_ns, t) : t;
    }
    return true;
}

void TableExport::write_book_row(const DepthUpdate& row, std::int64_t t, std::uint32_t segment,
                                 std::string_view reason) {
    CsvRow(book_.buffer())
        .time(t)
        .integer(t)
        .integer(segment)
        .integer(row.position)
        .text(operation_text(row.operation))
        .text(side_text(row.side))
        .text(row.market_maker.view())
        .number(row.price)
        .integer(row.size)
        .text(reason)
        .end();
    ++counts_.book_rows;
    done_with(book_);
}

void TableExport::write_reset(std::string_view reason, std::int64_t t, std::uint32_t segment) {
    CsvRow(book_.buffer())
        .time(t)
        .integer(t)
        .integer(segment)
        .null()
        .text("reset")
        .null()
        .null()
        .null()
        .null()
        .text(reason)
        .end();
    ++counts_.resets;
    done_with(book_);
}

void TableExport::write_snapshot(std::int64_t t, std::uint32_t segment) {
    write_reset("range-start", t, segment);
    const DepthBook& book = publisher_.book();
    for (const DepthSide side : {DepthSide::Bid, DepthSide::Ask}) {
        const DepthBook::Side& rows = side == DepthSide::Bid ? book.bids() : book.asks();
        std::vector<const PositionMap::Entry*> in_order;
        in_order.reserve(rows.size());
        for (const auto& e : rows) in_order.push_back(&e);
        std::sort(in_order.begin(), in_order.end(),
                  [](const auto* a, const auto* b) { return a->position < b->position; });
        for (const auto* e : in_order) {
            DepthUpdate row;
            row.position = e->position;
            row.market_maker = e->row.market_maker;
            row.operation = DepthOperation::Insert;
            row.side = side;
            row.price = e->row.price;
            row.size = e->row.size;
            write_book_row(row, t, segment, "snapshot");
        }
    }
}

void TableExport::depth_row(const DepthUpdate& row, std::int64_t arrival_ns,
                            std::uint32_t segment) {
    if (take(arrival_ns, segment)) write_book_row(row, arrival_ns, segment, {});
}

void TableExport::book_reset(gui::BookReset reset, std::int64_t time_ns, std::uint32_t segment) {
    if (take(time_ns, segment)) write_reset(gui::to_text(reset), time_ns, segment);
}

void TableExport::trade(const gui::ObservedTrade& t) {
    if (!take(t.arrival_ns, t.segment)) return;
    CsvRow(trades_.buffer())
        .time(t.arrival_ns)
        .integer(t.arrival_ns)
        .integer(t.segment)
        .time(seconds_to_ns(t.print.tws_time_s))
        .number(t.trade.price)
        .integer(t.trade.size)
        .text(t.trade.exchange)
        .text(t.print.conditions)
        .boolean(t.print.past_limit)
        .boolean(t.print.unreported)
        .text(gui::to_text(t.side))
        .boolean(t.trade.backfill)
        .end();
    ++counts_.trades;
    done_with(trades_);
}

void TableExport::published(std::int64_t time_ns, const gui::DepthUpdatePayload& p) {
    if (!take(time_ns, segments_.empty() ? 0 : segments_.back().index)) return;
    CsvRow row(top_.buffer());
    row.time(time_ns).integer(time_ns).number(p.best_bid);
    if (p.best_bid && !p.bids.empty()) {
        row.integer(p.bids.front().total_size);
    } else {
        row.null();
    }
    row.number(p.best_ask);
    if (p.best_ask && !p.asks.empty()) {
        row.integer(p.asks.front().total_size);
    } else {
        row.null();
    }
    row.number(p.spread)
        .number(p.pressure)
        .number(p.pressure_z)
        .number(p.cumulative_delta)
        .integer(p.upticks)
        .integer(p.downticks)
        .integer(p.vol_delta)
        .integer(static_cast<std::int64_t>(
            std::min<std::uint64_t>(p.update_count, std::numeric_limits<std::int64_t>::max())))
        .end();
    ++counts_.tops;
    done_with(top_);
}

void TableExport::done_with(TableFile& file) {
    if (error_) return;
    if (Status st = file.wrote(); !st) error_ = st.error();
}

Status TableExport::finish() {
    if (error_) return *error_;
    for (TableFile* f : {&book_, &trades_, &top_}) {
        if (Status st = f->close(); !st) {
            error_ = st.error();
            return *error_;
        }
    }
    return ok_status();
}

}  // namespace tapewell::exporter
