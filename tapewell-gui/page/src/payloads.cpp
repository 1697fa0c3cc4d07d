#include "page/payloads.hpp"

#include <cmath>

#include "page/json_writer.hpp"
#include "publish/publisher.hpp"

namespace tapewell::gui {

namespace {

void write_level(JsonWriter& w, const AggregatedLevel& level) {
    w.begin_object();
    w.field("price", level.price);
    w.field("total_size", level.total_size);
    w.key("exchanges");
    w.begin_array();
    for (const auto& [name, size] : level.exchanges) {
        w.begin_array();
        w.value(std::string_view(name));
        w.value(size);
        w.end_array();
    }
    w.end_array();
    w.end_object();
}

void write_levels(JsonWriter& w, const std::vector<AggregatedLevel>& levels) {
    w.begin_array();
    for (const auto& level : levels) write_level(w, level);
    w.end_array();
}

void write_company(JsonWriter& w, const CompanyInfoPayload& info) {
    w.begin_object();
    w.field("long_name", std::string_view(info.long_name));
    w.field("industry", std::string_view(info.industry));
    w.field("category", std::string_view(info.category));
    w.field("time_zone", std::string_view(info.time_zone));
    w.end_object();
}

// The text `write` produces on a writer over a fresh string (complete once
// the writer is gone).
template <class Write>
std::string written(Write&& write) {
    std::string out;
    {
        JsonWriter w(out);
        write(w);
    }
    return out;
}

}  // namespace

std::string to_json(const AggregatedLevel& level) {
    return written([&](JsonWriter& w) { write_level(w, level); });
}

void append_json(std::string& out, const DepthUpdatePayload& p) {
    JsonWriter w(out);
    w.begin_object();
    w.key("bids");
    write_levels(w, p.bids);
    w.key("asks");
    write_levels(w, p.asks);
    w.field("spread", p.spread);
    w.field("best_bid", p.best_bid);
    w.field("best_ask", p.best_ask);
    w.field("update_count", p.update_count);
    w.field("pressure", p.pressure);
    w.field("pressure_z", p.pressure_z);
    w.field("cumulative_delta", p.cumulative_delta);
    w.field("upticks", p.upticks);
    w.field("downticks", p.downticks);
    w.field("vol_delta", p.vol_delta);
    w.end_object();
}

std::string to_json(const DepthUpdatePayload& payload) {
    std::string out;
    append_json(out, payload);
    return out;
}

std::string to_json(const TradeUpdate& t, TradeSide side) {
    return written([&](JsonWriter& w) {
        w.begin_object();
        w.field("time", std::string_view(t.time));
        w.field("price", t.price);
        w.field("size", t.size);
        w.field("exchange", std::string_view(t.exchange));
        w.field("side", std::string_view(to_text(side)));
        if (t.backfill) w.field("backfill", true);
        w.end_object();
    });
}

std::string to_json(const CompanyInfoPayload& info) {
    return written([&](JsonWriter& w) { write_company(w, info); });
}

namespace {

void write_status_fields(JsonWriter& w, const SessionStatus& status) {
    w.field("state", std::string_view(to_text(status.state)));
    w.field("reason", status.reason);  // null when absent
    w.field("attempt", status.attempt);
    w.field("tape", status.tape);                // null when absent
    w.field("data_notice", status.data_notice);  // null when absent
    w.field("delayed", status.delayed);
}

}  // namespace

std::string to_json(const ConnectionStatusPayload& s) {
    return written([&](JsonWriter& w) {
        w.begin_object();
        w.field("connected", s.connected);
        w.field("symbol", s.symbol);  // null when absent
        w.field("ibkr_rows", s.ibkr_rows);
        write_status_fields(w, s.status);
        w.field("endpoint", s.endpoint);  // null when absent
        w.end_object();
    });
}

namespace {

void write_link(JsonWriter& w, const LinkPayload& link) {
    w.begin_object();
    w.field("group", link.group);
    w.field("lead", link.lead);
    w.key("groups");
    if (link.groups) {
        w.begin_array();
        for (const int g : *link.groups) w.value(static_cast<std::int32_t>(g));
        w.end_array();
    } else {
        w.null();
    }
    w.field("notice", link.notice);
    w.end_object();
}

}  // namespace

std::string to_json(const StatePayload& s) {
    return written([&](JsonWriter& w) {
        w.begin_object();
        w.field("symbol", s.symbol);  // null when absent
        w.field("connected", s.connected);
        w.field("depth", s.depth);
        w.field("ibkr_rows", s.ibkr_rows);
        w.key("company_info");
        if (s.company_info) {
            write_company(w, *s.company_info);
        } else {
            w.null();
        }
        write_status_fields(w, s.status);
        w.field("heatmap", s.heatmap);
        w.field("endpoint", s.endpoint);  // null when absent
        w.field("heatmap_step_ms", s.heatmap_step_ms);
        w.field("time_zone", std::string_view(s.local_time ? "local" : "exchange"));
        w.key("link");
        write_link(w, s.link);
        w.end_object();
    });
}

std::string to_json(const LinkPayload& link) {
    return written([&](JsonWriter& w) { write_link(w, link); });
}

namespace {

void write_price(JsonWriter& w, const PriceGrid& grid, const std::optional<std::int64_t>& ticks) {
    if (ticks) {
        w.value(grid.to_price(*ticks));
    } else {
        w.null();
    }
}

void write_history_levels(JsonWriter& w, const PriceGrid& grid,
                          const std::vector<HistoryLevel>& levels) {
    w.begin_array();
    for (const auto& l : levels) {
        w.begin_array();
        w.value(grid.to_price(l.price_ticks));
        w.value(l.size);
        w.end_array();
    }
    w.end_array();
}

// The keys of a column after `time_ms` (and `tick` or `res_ms`).
void write_column_rest(JsonWriter& w, const HistoryColumn& c, const PriceGrid& grid) {
    w.key("best_bid");
    write_price(w, grid, c.best_bid);
    w.key("best_ask");
    write_price(w, grid, c.best_ask);
    w.key("bids");
    write_history_levels(w, grid, c.bids);
    w.key("asks");
    write_history_levels(w, grid, c.asks);
    w.key("trades");
    w.begin_array();
    for (const auto& t : c.trades) {
        w.begin_object();
        w.field("time_ms", t.time_ms);
        w.field("price", grid.to_price(t.price_ticks));
        w.field("size", t.size);
        w.field("side", std::string_view(to_text(t.side)));
        if (t.backfill) w.field("backfill", true);
        w.end_object();
    }
    w.end_array();
    w.key("mark");
    if (const char* mark = to_text(c.mark)) {
        w.value(std::string_view(mark));
    } else {
        w.null();
    }
}

}  // namespace

void append_heatmap_cell(std::string& out, const HistoryColumn& c, const PriceGrid& grid,
                         bool partial) {
    JsonWriter w(out);
    w.begin_object();
    w.field("time_ms", c.time_ms);
    w.field("tick", grid.tick());
    w.field("res_ms", c.res_ms);
    w.field("partial", partial);
    write_column_rest(w, c, grid);
    w.end_object();
}

void append_heatmap_column(std::string& out, const HistoryColumn& c, const PriceGrid& grid) {
    JsonWriter w(out);
    w.begin_object();
    w.field("time_ms", c.time_ms);
    w.field("tick", grid.tick());
    write_column_rest(w, c, grid);
    w.end_object();
}

namespace {

// The cells at `step_ms` of the columns of [from_ms, to_ms], at most
// `max_cells`; `next_ms` is set when cut short.
std::vector<HistoryColumn> folded_cells(const BookHistory& history, std::uint32_t step_ms,
                                        std::int64_t from_ms, std::int64_t to_ms,
                                        std::size_t max_cells,
                                        std::optional<std::int64_t>& next_ms) {
    std::vector<HistoryColumn> cells;
    ColumnFolder folder(step_ms);
    const ColumnFolder::Sink keep = [&](const HistoryColumn& c) { cells.push_back(c); };
    std::optional<std::int64_t> last;
    history.scan(from_ms, to_ms, [&](const HistoryColumn& c) {
        folder.add(c, keep);
        last = c.time_ms;
        return cells.size() <= max_cells;
    });
    if (cells.size() <= max_cells && last) {
        // The last column rests for its tick at least (or to the range's end).
        folder.advance(std::min(to_ms, *last + BookHistory::kFullResMs), keep);
        folder.flush(keep);
    }
    if (cells.size() > max_cells) {
        next_ms = cells[max_cells].time_ms;
        cells.resize(max_cells);
    }
    return cells;
}

}  // namespace

std::string history_block_json(const BookHistory& history, const PriceGrid& grid,
                               std::int64_t from_ms, std::int64_t to_ms, std::size_t max_columns,
                               std::uint32_t step_ms) {
    if (step_ms > BookHistory::kFullResMs) {
        std::optional<std::int64_t> next_ms;
        const auto cells = folded_cells(history, step_ms, from_ms, to_ms, max_columns, next_ms);
        std::string out;
        JsonWriter w(out);
        w.begin_object();
        w.field("from_ms", from_ms);
        w.field("to_ms", to_ms);
        w.field("first_ms", history.first_ms());
        w.field("last_ms", history.last_ms());
        w.field("book_from_ms", history.book_from_ms());
        w.field("tick", grid.tick());
        w.field("step_ms", step_ms);
        w.field("next_ms", next_ms);
        w.key("columns");
        w.begin_array();
        for (const auto& c : cells) {
            w.begin_object();
            w.field("time_ms", c.time_ms);
            w.field("res_ms", c.res_ms);
            write_column_rest(w, c, grid);
            w.end_object();
        }
        w.end_array();
        w.end_object();
        w.flush();
        return out;
    }
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.field("from_ms", from_ms);
    w.field("to_ms", to_ms);
    w.field("first_ms", history.first_ms());
    w.field("last_ms", history.last_ms());
    w.field("book_from_ms", history.book_from_ms());
    w.field("tick", grid.tick());
    // The columns go into their own text first: next_ms comes before them.
    std::string columns;
    std::optional<std::int64_t> next_ms;
    {
        JsonWriter cw(columns);
        cw.begin_array();
        std::size_t n = 0;
        history.scan(from_ms, to_ms, [&](const HistoryColumn& c) {
            if (n == max_columns) {
                next_ms = c.time_ms;
                return false;
            }
            ++n;
            cw.begin_object();
            cw.field("time_ms", c.time_ms);
            cw.field("res_ms", c.res_ms);
            write_column_rest(cw, c, grid);
            cw.end_object();
            return true;
        });
        cw.end_array();
    }
    w.field("next_ms", next_ms);
    w.key("columns");
    w.raw(columns);
    w.end_object();
    w.flush();
    return out;
}

std::string to_json(const VolumeProfile& profile, const PriceGrid& grid) {
    return written([&](JsonWriter& w) {
        w.begin_object();
        w.field("tick", grid.step(profile.ticks_per_bucket()));
        w.key("levels");
        w.begin_array();
        for (const auto& [key, v] : profile.buckets()) {
            w.begin_array();
            w.value(grid.to_price(key));
            w.value(v.buy);
            w.value(v.sell);
            w.value(v.other);
            w.end_array();
        }
        w.end_array();
        w.key("poc");
        write_price(w, grid, profile.point_of_control());
        w.end_object();
    });
}

std::string latency_json(const std::optional<std::string>& symbol,
                         std::chrono::microseconds round_trip) {
    const double tenths = std::round(static_cast<double>(round_trip.count()) / 100.0);
    return written([&](JsonWriter& w) {
        w.begin_object();
        w.field("symbol", symbol);
        w.field("round_trip_ms", tenths / 10.0);
        w.end_object();
    });
}

std::string to_json(const SettingsPayload& s) {
    return written([&](JsonWriter& w) {
        const ConnectionSettings& c = s.connection;
        w.begin_object();
        w.field("host", std::string_view(c.host));
        w.field("port", static_cast<std::uint32_t>(c.port));
        w.field("client_id", c.client_id);
        w.field("endpoint", std::string_view(endpoint_text(c.host, c.port)));
        w.field("depth", s.view.depth);
        w.field("always_on_top", s.view.always_on_top);
        w.field("symbol", s.view.symbol);
        w.field("heatmap", s.view.heatmap);
        w.field("heatmap_time_step_ms", s.view.heatmap_time_step_ms);
        w.field("time_zone", std::string_view(s.view.local_time ? "local" : "exchange"));
        w.field("backfill_minutes", s.view.backfill_minutes);
        w.field("link_group", s.link.group);
        w.field("link_lead", s.link.lead);
        w.field("file", s.file);
        w.field("file_problem", s.file_problem);
        w.field("file_kept_as", s.file_kept_as);
        w.field("file_error", s.file_error);
        w.field("ignored_command_line", s.ignored_command_line);
        // The window's kept size and pane widths; null where none was chosen.
        auto chosen = [](std::uint32_t v) {
            return v == 0 ? std::optional<std::uint32_t>{} : std::optional<std::uint32_t>{v};
        };
        w.key("window");
        w.begin_object();
        w.field("width", chosen(s.window.width));
        w.field("height", chosen(s.window.height));
        w.field("maximized", s.window.maximized);
        w.field("ladder_width", chosen(s.window.ladder_width));
        w.field("tape_width", chosen(s.window.tape_width));
        w.end_object();
        w.end_object();
    });
}

}  // namespace tapewell::gui
