#include "ibkr/conversions.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace tapewell::ibkr {

std::int64_t size_from_float(double size) noexcept {
    if (std::isnan(size)) return 0;
    // 2^63 is exact as a double; anything at or beyond it saturates.
    constexpr double kLimit = 9223372036854775808.0;
    if (size >= kLimit) return std::numeric_limits<std::int64_t>::max();
    if (size <= -kLimit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(std::trunc(size));
}

DepthSide depth_side_from_code(int side) noexcept {
    return side == 1 ? DepthSide::Bid : DepthSide::Ask;
}

DepthOperation depth_operation_from_code(int operation) noexcept {
    switch (operation) {
        case 0:
            return DepthOperation::Insert;
        case 2:
            return DepthOperation::Delete;
        default:
            return DepthOperation::Update;
    }
}

DepthUpdate depth_update_from(wire::DepthRecord record) {
    DepthUpdate u;
    u.position = record.position;
    u.market_maker = std::move(record.market_maker);
    u.operation = depth_operation_from_code(record.operation);
    u.side = depth_side_from_code(record.side);
    u.price = record.price;
    u.size = size_from_float(record.size);
    return u;
}

void depth_update_from(const wire::DepthRecordView& record, DepthUpdate& out) {
    out.position = record.position;
    const std::size_t readable =
        record.payload_end != nullptr
            ? static_cast<std::size_t>(record.payload_end - record.market_maker.data())
            : record.market_maker.size();
    if (record.market_maker_cut) [[unlikely]] {
        std::string cut(record.market_maker);
        cut += wire::kCutMark;
        out.market_maker.assign(cut);
    } else {
        out.market_maker.assign_from_buffer(record.market_maker, readable);
    }
    out.operation = depth_operation_from_code(record.operation);
    out.side = depth_side_from_code(record.side);
    out.price = record.price;
    out.size = size_from_float(record.size);
}

std::string utc_time_of_day(std::int64_t unix_seconds) {
    constexpr std::int64_t kDay = 86'400;
    std::int64_t s = unix_seconds % kDay;
    if (s < 0) s += kDay;  // times before 1970 still give a time of day
    return fmt::format("{:02}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

namespace {

// A print as the live stream and the back-fill both carry it: TWS's seconds,
// price, size, exchange and the past-limit bit of its mask.
template <class Print>
TradeUpdate trade_update_of(Print& tick) {
    TradeUpdate t;
    t.time = utc_time_of_day(tick.time);
    t.price = tick.price;
    t.size = size_from_float(tick.size);
    t.exchange = std::move(tick.exchange);
    t.past_limit = (tick.attr_mask & 1) != 0;
    t.unix_s = tick.time;
    return t;
}

}  // namespace

TradeUpdate trade_update_from(wire::TickByTick tick) {
    return trade_update_of(tick);
}

TradeUpdate trade_update_from(wire::HistoricalTickLast tick) {
    TradeUpdate t = trade_update_of(tick);
    t.backfill = true;
    return t;
}

}  // namespace tapewell::ibkr
