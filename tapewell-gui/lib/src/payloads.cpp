#include "lib/payloads.hpp"

#include "lib/json_writer.hpp"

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
    w.end_object();
}

std::string to_json(const DepthUpdatePayload& payload) {
    std::string out;
    append_json(out, payload);
    return out;
}

std::string to_json(const TradeUpdate& t) {
    return written([&](JsonWriter& w) {
        w.begin_object();
        w.field("time", std::string_view(t.time));
        w.field("price", t.price);
        w.field("size", t.size);
        w.field("exchange", std::string_view(t.exchange));
        w.end_object();
    });
}

std::string to_json(const CompanyInfoPayload& info) {
    return written([&](JsonWriter& w) { write_company(w, info); });
}

const char* to_text(SessionState state) {
    switch (state) {
        case SessionState::Connecting:
            return "connecting";
        case SessionState::Live:
            return "live";
        case SessionState::Stale:
            return "stale";
        case SessionState::Reconnecting:
            return "reconnecting";
        case SessionState::Disconnected:
            return "disconnected";
    }
    return "disconnected";
}

namespace {

void write_status_fields(JsonWriter& w, const SessionStatus& status) {
    w.field("state", std::string_view(to_text(status.state)));
    w.field("reason", status.reason);  // null when absent
    w.field("attempt", status.attempt);
}

}  // namespace

std::string to_json(const ConnectionStatusPayload& s) {
    return written([&](JsonWriter& w) {
        w.begin_object();
        w.field("connected", s.connected);
        w.field("symbol", s.symbol);  // null when absent
        w.field("ibkr_rows", s.ibkr_rows);
        write_status_fields(w, s.status);
        w.end_object();
    });
}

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
        w.end_object();
    });
}

}  // namespace tapewell::gui
