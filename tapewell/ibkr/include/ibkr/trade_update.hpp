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

    bool operator==(const TradeUpdate&) const = default;
};

}  // namespace tapewell::ibkr
