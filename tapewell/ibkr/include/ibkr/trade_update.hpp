// TradeUpdate: one trade of the tape, as the trade stream produces it.
#pragma once

#include <cstdint>
#include <string>

namespace tapewell::ibkr {

struct TradeUpdate {
    std::string time;  // time of day in UTC, "HH:MM:SS"
    double price = 0;
    std::int64_t size = 0;
    std::string exchange;
    // TWS's past-limit attribute (bit 0 of the tick's mask): on a print at
    // price 0 and size 0 it means trading was halted.
    bool past_limit = false;
    // One of TWS's last prints before the request went live (its back-fill,
    // HISTORICAL_TICKS_LAST), not a print streamed as it happened.
    bool backfill = false;
    std::int64_t unix_s = 0;  // the print's time, Unix seconds
    // Of a page asked for further back than that back-fill (historical
    // ticks); backfill is set too.
    bool paged = false;

    bool operator==(const TradeUpdate&) const = default;
};

}  // namespace tapewell::ibkr
