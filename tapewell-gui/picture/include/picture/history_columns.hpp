// What a picture is drawn from: the book's history as a list of columns over
// time (one per publish tick that saw a change), on the contract's tick grid.
//
// NOTE: a mirror of the session library's history column, kept field for
// field until that type is on main; then this header only names it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tapewell::picture {

enum class TradeSide : std::uint8_t { None, Buy, Sell };
enum class HistoryMark : std::uint8_t { None, Reset, Resubscribe, Reconnect };

struct HistoryTrade {
    std::int64_t time_ms = 0;
    std::int64_t price_ticks = 0;
    std::int64_t size = 0;
    TradeSide side = TradeSide::None;
};

struct HistoryLevel {
    std::int64_t price_ticks = 0;
    std::int64_t size = 0;
};

struct HistoryColumn {
    std::int64_t time_ms = 0;
    std::uint32_t res_ms = 100;
    std::optional<std::int64_t> best_bid;  // tick index
    std::optional<std::int64_t> best_ask;
    std::vector<HistoryLevel> bids;  // highest price first
    std::vector<HistoryLevel> asks;  // lowest price first
    std::vector<HistoryTrade> trades;
    HistoryMark mark = HistoryMark::None;
};

// A session's history as the picture reads it. A column holds from its time
// until the next column's time (no column: nothing changed).
struct HistorySource {
    std::string symbol;
    double tick = 0.01;                    // price of one tick index
    std::optional<std::int64_t> first_ms;  // the oldest column (none: no history)
    std::optional<std::int64_t> last_ms;   // the newest column
    std::uint32_t last_res_ms = 100;       // the newest column's resolution
    // Calls `each` with the columns whose time is in [from_ms, to_ms], oldest
    // first, until it returns false.
    std::function<void(std::int64_t from_ms, std::int64_t to_ms,
                       const std::function<bool(const HistoryColumn&)>& each)>
        scan;
};

}  // namespace tapewell::picture
