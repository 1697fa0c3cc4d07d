// The one contract every request of the program carries.
#pragma once

#include <string>

#include "core/wire.hpp"

namespace tapewell::ibkr {

// Stock, SMART routing, US dollars, no primary exchange, contract id 0.
inline wire::Contract stock_contract(std::string symbol) {
    wire::Contract c;
    c.symbol = std::move(symbol);
    c.sec_type = "STK";
    c.exchange = "SMART";
    c.currency = "USD";
    return c;
}

}  // namespace tapewell::ibkr
