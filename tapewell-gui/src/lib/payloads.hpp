// The JSON payloads exchanged with the page: every event payload and command
// result, field by field in the order written. Objects are compact; floats are
// the shortest text that reads back, non-finite floats and absent values are
// null; integers are plain decimal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "book.hpp"
#include "ibkr/company_info.hpp"
#include "ibkr/trade_update.hpp"
#include "metrics.hpp"

namespace tapewell::gui {

using ibkr::CompanyInfoPayload;
using ibkr::TradeUpdate;

// Event names.
inline constexpr const char* kEventDepthUpdate = "depth-update";
inline constexpr const char* kEventTradeUpdate = "trade-update";
inline constexpr const char* kEventCompanyInfo = "company-info";
inline constexpr const char* kEventConnectionStatus = "connection-status";

struct DepthUpdatePayload {
    std::vector<AggregatedLevel> bids;
    std::vector<AggregatedLevel> asks;
    std::optional<double> spread;
    std::optional<double> best_bid;
    std::optional<double> best_ask;
    std::uint64_t update_count = 0;
    double pressure = 1.0;
    std::optional<double> pressure_z;
    double cumulative_delta = 0.0;
    std::uint32_t upticks = 0;
    std::uint32_t downticks = 0;
};

struct ConnectionStatusPayload {
    bool connected = false;
    std::optional<std::string> symbol;
    std::int32_t ibkr_rows = 0;
};

struct StatePayload {
    std::optional<std::string> symbol;
    bool connected = false;
    std::uint64_t depth = 0;
    std::int32_t ibkr_rows = 0;
    std::optional<CompanyInfoPayload> company_info;
};

std::string to_json(const AggregatedLevel& level);
std::string to_json(const DepthUpdatePayload& payload);
std::string to_json(const TradeUpdate& trade);
std::string to_json(const CompanyInfoPayload& info);
std::string to_json(const ConnectionStatusPayload& status);
std::string to_json(const StatePayload& state);

// Appends the payload to `out` (reusing its capacity across publishes).
void append_json(std::string& out, const DepthUpdatePayload& payload);

}  // namespace tapewell::gui
