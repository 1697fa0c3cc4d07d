// Conversions from TWS's wire values to the program's records.
#pragma once

#include <cstdint>
#include <string>

#include "core/book.hpp"
#include "core/wire.hpp"
#include "ibkr/trade_update.hpp"

namespace tapewell::ibkr {

// A TWS size (a float) in whole shares: truncated toward zero, saturated at
// the int64 limits; NaN gives 0.
std::int64_t size_from_float(double size) noexcept;

// Side 1 is Bid, every other code Ask. Operation 0 is Insert, 2 Delete,
// every other code Update.
DepthSide depth_side_from_code(int side) noexcept;
DepthOperation depth_operation_from_code(int operation) noexcept;

// A depth row change from a MARKET_DEPTH or MARKET_DEPTH_L2 record (the
// former carries an empty market maker).
DepthUpdate depth_update_from(wire::DepthRecord record);
// The same from a record read in place, written into `out` (the reader's
// path: no temporary row).
void depth_update_from(const wire::DepthRecordView& record, DepthUpdate& out);

// "HH:MM:SS", the time of day in UTC of a Unix time in seconds.
std::string utc_time_of_day(std::int64_t unix_seconds);

// A tape entry from a Last/AllLast tick.
TradeUpdate trade_update_from(wire::TickByTick tick);
// One print of a back-fill: backfill set.
TradeUpdate trade_update_from(wire::HistoricalTickLast tick);

}  // namespace tapewell::ibkr
