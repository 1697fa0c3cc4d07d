// The JSON payloads exchanged with the page: every event payload and command
// result, field by field in the order written. Objects are compact; floats are
// the shortest text that reads back, non-finite floats and absent values are
// null; integers are plain decimal.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/book.hpp"
#include "ibkr/company_info.hpp"
#include "ibkr/trade_update.hpp"
#include "publish/book_history.hpp"
#include "publish/depth_update_payload.hpp"
#include "session/session_status.hpp"
#include "settings/settings.hpp"

namespace tapewell::gui {

using ibkr::CompanyInfoPayload;
using ibkr::TradeUpdate;

// Event names.
inline constexpr const char* kEventDepthUpdate = "depth-update";
inline constexpr const char* kEventTradeUpdate = "trade-update";
inline constexpr const char* kEventCompanyInfo = "company-info";
inline constexpr const char* kEventConnectionStatus = "connection-status";
// The round trip of the TWS connection's latest time request (the hung-TWS
// probe), every few seconds while a session is connected.
inline constexpr const char* kEventTwsLatency = "tws-latency";
// Only while the heatmap is switched on (set_heatmap): the new history
// column of a publish tick, and the session's volume at price.
inline constexpr const char* kEventHeatmapColumn = "heatmap-column";
inline constexpr const char* kEventVolumeProfile = "volume-profile";
// The TWS display group the session follows: at each change of the group,
// of TWS's list of groups, or of what the group shows (LinkPayload).
inline constexpr const char* kEventLinkGroup = "link-group";

// The link to TWS's colour-grouped windows:
//   group    the display group followed, 1..7; 0: none
//   lead     whether a symbol typed here sets the group too
//   groups   TWS's groups, most used first, as the session's connection
//            heard them; empty from IB Gateway (no windows, no groups);
//            null while not known (no connection, or not asked yet)
//   notice   why the group's contract is not shown ("TWS group 3: not a
//            stock"), or null
struct LinkPayload {
    std::int32_t group = 0;
    bool lead = false;
    std::optional<std::vector<int>> groups;
    std::optional<std::string> notice;
    bool operator==(const LinkPayload&) const = default;
};
std::string to_json(const LinkPayload& link);

// `connected` is true in the live and stale states. `state`, `reason`,
// `attempt`, `tape`, `data_notice` and `delayed` are the session status above
// (added to the original three keys, which keep their order and meaning).
// `endpoint` is where the next connect (or reconnect) goes,
// "127.0.0.1:7497": the page shows it while disconnected. Null in a replay,
// which connects to nothing.
struct ConnectionStatusPayload {
    bool connected = false;
    std::optional<std::string> symbol;
    std::int32_t ibkr_rows = 0;
    SessionStatus status;
    std::optional<std::string> endpoint;
};

// get_state's result; the session status keys (as in connection-status)
// follow the five original keys, so a page that loads mid-session draws the same status as
// one that saw every event.
struct StatePayload {
    std::optional<std::string> symbol;
    bool connected = false;
    std::uint64_t depth = 0;
    std::int32_t ibkr_rows = 0;
    std::optional<CompanyInfoPayload> company_info;
    SessionStatus status;
    bool heatmap = false;                 // whether heatmap data is sent (set_heatmap)
    std::optional<std::string> endpoint;  // as in ConnectionStatusPayload
    std::uint32_t heatmap_step_ms = 100;  // the Map's time step (set_heatmap step_ms)
    bool local_time = false;              // "time_zone": "local" or "exchange" (settings)
    LinkPayload link;                     // "link": as the link-group event says it
};

// The result of get_settings and set_connection:
//   host, port, client_id, endpoint   where the next connect goes (the
//                       command line's for this run where it gave them,
//                       else the settings file's, else the defaults)
//   depth, always_on_top, symbol, heatmap, backfill_minutes
//                       the view as the settings file keeps it (symbol: the
//                       last one connected to, or null)
//   file                the settings file, null when there is none
//   file_problem        why the file was not used at start while it is left
//                       as it is (no change but a save of the connection
//                       replaces it), or null
//   file_kept_as        where the damaged file went when a save replaced
//                       it (settings.ini.bad, ...), or null
//   file_error          why the last write of the file failed, or null
//   ignored_command_line  why the command line was ignored, or null
struct SettingsPayload {
    ConnectionSettings connection;
    ViewSettings view;
    LinkSettings link;  // "link_group", "link_lead"
    WindowSettings window;
    std::optional<std::string> file;
    std::optional<std::string> file_problem;
    std::optional<std::string> file_kept_as;
    std::optional<std::string> file_error;
    std::optional<std::string> ignored_command_line;
};

// get_history's answer: the columns of [from_ms, to_ms], oldest first, at
// most kMaxHistoryColumns; `next_ms` is where to ask again when cut short.
inline constexpr std::size_t kMaxHistoryColumns = 1500;

class PriceGrid;

// Writes the history columns of [from_ms, to_ms] as get_history answers them.
// At a `step_ms` coarser than 100 (one of kTimeSteps) the columns are folded
// into cells of that step (ColumnFolder: sizes averaged over the cell's
// time, trades merged per price and side), at most `max_columns` cells, and
// the answer says its `step_ms`. A cell takes what rested before its first
// column only from the columns of the range: a reader asks from a little
// before the time it shows. `book_from_ms` says from when the columns hold a
// book (BookHistory::book_from_ms; the columns before it hold only
// back-filled trades).
std::string history_block_json(const BookHistory& history, const PriceGrid& grid,
                               std::int64_t from_ms, std::int64_t to_ms,
                               std::size_t max_columns = kMaxHistoryColumns,
                               std::uint32_t step_ms = BookHistory::kFullResMs);
// The heatmap-column event of a column just made.
void append_heatmap_column(std::string& out, const HistoryColumn& column, const PriceGrid& grid);
// The heatmap-column event of a cell at a coarse step: with `res_ms` (the
// step) and `partial` (the cell in progress: a later event with the same
// time_ms replaces it).
void append_heatmap_cell(std::string& out, const HistoryColumn& cell, const PriceGrid& grid,
                         bool partial);
// The volume-profile event.
std::string to_json(const VolumeProfile& profile, const PriceGrid& grid);

std::string to_json(const AggregatedLevel& level);
std::string to_json(const DepthUpdatePayload& payload);
// trade-update: the trade's four keys, then its aggressor `side`, then
// `"backfill": true` for one of TWS's prints from before the session went
// live (the key is left out for a live one).
std::string to_json(const TradeUpdate& trade, TradeSide side = TradeSide::None);
std::string to_json(const CompanyInfoPayload& info);
std::string to_json(const ConnectionStatusPayload& status);
std::string to_json(const StatePayload& state);
std::string to_json(const SettingsPayload& settings);

// Appends the payload to `out` (reusing its capacity across publishes).
void append_json(std::string& out, const DepthUpdatePayload& payload);

// tws-latency: {"symbol":"AAPL","round_trip_ms":3.2}, the round trip in ms
// to a tenth.
std::string latency_json(const std::optional<std::string>& symbol,
                         std::chrono::microseconds round_trip);

}  // namespace tapewell::gui
