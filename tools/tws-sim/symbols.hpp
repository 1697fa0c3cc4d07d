// The simulator's securities: a fixed table of well-known US listings with
// the descriptive texts TWS returns for them (and ZXZZT, a test issue priced
// under $1), and the venue codes that SMART
// depth and the trade tape use. Constant data, safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "tws-sim/depth_model.hpp"
#include "wire_server/wire_server.hpp"

namespace tapewell::sim {

struct SymbolInfo {
    std::string_view symbol;
    std::string_view local_symbol;  // differs from symbol for share classes ("BRK B")
    std::int64_t con_id;
    std::string_view long_name;
    std::string_view primary_exchange;
    std::string_view industry;
    std::string_view category;
    std::string_view subcategory;
    std::string_view stock_type;  // COMMON, ETF, ...
    std::string_view isin;
    std::int64_t start_price_cents;  // where the simulated price starts, in its price units
    // The price units: cents, or ten-thousandths of a dollar for a stock
    // under $1 (Reg NMS lets those quote in $0.0001).
    std::int64_t price_units_per_dollar = kCentsPerDollar;
    // The market rule the contract details list for every exchange.
    int market_rule_id = 26;
};

// Every contract of the table that a request for `symbol` matches, in the
// order TWS would list them; empty for an unknown symbol. The match is on
// the symbol as sent (TWS symbols are upper case).
std::vector<const SymbolInfo*> find_contracts(std::string_view symbol);

// The market rule of a rule id the contract details list: 26, US stocks
// ($0.01 from $0); 239, sub-dollar stocks ($0.0001 below $1, $0.01 from $1).
// Nothing for another id.
std::optional<ibkr::wire::MarketRule> market_rule(int market_rule_id);

// The whole table, for --help and tests.
std::span<const SymbolInfo> symbol_table();

// CONTRACT_DATA contents for one contract, for a request id, with trading
// and liquid hours built around `yyyymmdd` (today's date as text).
ibkr::wire::FullContractDetails contract_details(const SymbolInfo& info, int req_id,
                                                 std::string_view yyyymmdd);

// Venue codes of SMART depth rows (marketMaker) and of trade prints.
std::span<const std::string_view> depth_venues();
std::span<const std::string_view> trade_venues();

}  // namespace tapewell::sim
