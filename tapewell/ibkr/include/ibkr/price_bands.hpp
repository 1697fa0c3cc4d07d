// The price increments of a contract as its market rule states them (TWS's
// MARKET_RULE): bands of prices, each from its low edge up to the next one,
// in which prices move by the band's increment. US stocks trade in $0.0001
// below $1 and in $0.01 from $1. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/wire.hpp"

namespace tapewell::ibkr {

using PriceBands = std::vector<wire::PriceIncrement>;

// The exchange whose market rule the session asks for: the depth and the
// trades are SMART's.
inline constexpr std::string_view kRuleExchange = "SMART";

// The bands of `rule` when they can be trusted: at least one, every low edge
// finite and not below 0, strictly ascending, every increment finite and
// above 0. Otherwise an Error naming the rule and the first bad band
// ("market rule 239: band 2 (low edge 1, increment 0) ..."); the caller keeps
// the contract's minimum tick.
Result<PriceBands> price_bands_of(const wire::MarketRule& rule);

// The increment that holds at `price`: the one of the last band whose low
// edge is at or below it; none for a price that is not finite, or below the
// first band.
std::optional<double> increment_at(const PriceBands& bands, double price);

// The bands as one line for a log: "0 -> 0.0001, 1 -> 0.01".
std::string describe_bands(const PriceBands& bands);

}  // namespace tapewell::ibkr
