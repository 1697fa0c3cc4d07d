// What a picture is drawn from: a session's book history (lib/book_history.hpp)
// as a list of columns over time, on the contract's tick grid, behind a small
// interface so the scene can be built from a replay's history or from a
// list of columns in a test.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "publish/book_history.hpp"

namespace tapewell::picture {

using gui::HistoryColumn;
using gui::HistoryLevel;
using gui::HistoryMark;
using gui::HistoryTrade;
using gui::TradeSide;

// A session's history as the picture reads it. A column holds from its time
// until the next column's time (no column: nothing changed).
struct HistorySource {
    std::string symbol;
    double tick = 0.01;                    // price of one tick index
    std::optional<std::int64_t> first_ms;  // the oldest column (none: no history)
    std::optional<std::int64_t> last_ms;   // the newest column
    // Calls `each` with the columns whose time is in [from_ms, to_ms], oldest
    // first, until it returns false.
    std::function<void(std::int64_t from_ms, std::int64_t to_ms,
                       const std::function<bool(const HistoryColumn&)>& each)>
        scan;
};

}  // namespace tapewell::picture
