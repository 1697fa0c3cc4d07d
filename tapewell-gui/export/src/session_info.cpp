#include "export/session_info.hpp"

#include <nlohmann/json.hpp>

#include "export/csv.hpp"

#ifndef DG_PROGRAM_VERSION
#error "DG_PROGRAM_VERSION must be defined by the build"
#endif

namespace tapewell::exporter {
namespace {

using Json = nlohmann::ordered_json;

std::string utc(std::int64_t ns) {
    std::string out;
    append_utc_time(out, ns);
    return out;
}

Json time_or_null(const std::optional<std::int64_t>& ns) {
    return ns ? Json(utc(*ns)) : Json(nullptr);
}

// A double the JSON can hold (NaN and infinities become null).
Json number(double v) {
    return std::isfinite(v) ? Json(v) : Json(nullptr);
}

Json contract_json(const ibkr::wire::ContractDetails& d) {
    Json c = Json::object();
    c["con_id"] = d.con_id;
    c["symbol"] = d.symbol;
    c["sec_type"] = d.sec_type;
    c["exchange"] = d.exchange;
    c["primary_exchange"] = d.primary_exchange;
    c["currency"] = d.currency;
    c["local_symbol"] = d.local_symbol;
    c["trading_class"] = d.trading_class;
    c["market_name"] = d.market_name;
    c["min_tick"] = number(d.min_tick);
    c["time_zone_id"] = d.time_zone_id;
    c["stock_type"] = d.stock_type;
    c["min_size"] = number(d.min_size);
    c["size_increment"] = number(d.size_increment);
    return c;
}

}  // namespace

std::string session_json(const SessionInfo& info, const TableExport& tables) {
    Json j = Json::object();
    const auto& segments = tables.segments();
    j["symbol"] = segments.empty() ? Json(nullptr) : Json(segments.front().header.symbol);
    const auto& details = tables.contract_details();
    if (details) {
        j["company"] = {{"long_name", details->long_name},
                        {"industry", details->industry},
                        {"category", details->category},
                        {"subcategory", details->subcategory}};
        j["contract"] = contract_json(*details);
    } else {
        j["company"] = nullptr;
        j["contract"] = nullptr;
    }
    j["min_tick"] = number(info.min_tick);
    Json segs = Json::array();
    for (const auto& s : segments) {
        segs.push_back({{"index", s.index},
                        {"symbol", s.header.symbol},
                        {"started", utc(s.header.started_ns)},
                        {"started_ns", s.header.started_ns},
                        {"last_record", time_or_null(s.last_ns)},
                        {"last_record_ns", s.last_ns ? Json(*s.last_ns) : Json(nullptr)},
                        {"server_version", s.header.server_version},
                        {"depth_rows", s.header.rows},
                        {"depth_req_id", s.header.depth_req_id},
                        {"ticks_req_id", s.header.ticks_req_id},
                        {"details_req_id", s.header.details_req_id},
                        {"publish_ticks", s.header.publish_ticks},
                        {"stop_ticks", s.header.stop_ticks},
                        {"symbol_change", s.header.symbol_change}});
    }
    j["segments"] = std::move(segs);
    j["segment_count"] = tables.segments_seen();  // more than listed past kMaxSegmentsListed
    j["range"] = {{"from", time_or_null(info.from_ns)}, {"to", time_or_null(info.to_ns)}};
    const ExportCounts& c = tables.counts();
    const char* ext = info.zstd ? ".csv.zst" : ".csv";
    j["tables"] = {{"book",
                    {{"file", std::string("book") + ext},
                     {"rows", c.book_rows + c.resets},
                     {"depth_rows", c.book_rows},
                     {"resets", c.resets}}},
                   {"trades", {{"file", std::string("trades") + ext}, {"rows", c.trades}}},
                   {"top", {{"file", std::string("top") + ext}, {"rows", c.tops}}}};
    j["recording"] = {{"file", info.recording},
                      {"format_version", info.format_version},
                      {"cut_short", info.cut_short}};
    j["program"] = {{"name", "tapewell-cli"}, {"version", DG_PROGRAM_VERSION}};
    std::string out = j.dump(2, ' ', false, Json::error_handler_t::replace);
    out.push_back('\n');
    return out;
}

}  // namespace tapewell::exporter
