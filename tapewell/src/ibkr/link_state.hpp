// PROVISIONAL (replaced by the broker branch): link state of one connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tapewell::ibkr {

// Collects the faults known for one connection, with stale_reason reducing them to a single text.
struct LinkState {
    bool ib_connection_lost = false;
    bool server_link_broken = false;
    std::vector<std::string> broken_market_farms;
    std::vector<std::string> broken_hmds_farms;
    std::uint64_t data_lost = 0;
    std::optional<std::uint16_t> moved_to_port;
    bool closed = false;
    std::string close_reason;
    // Tests the widest fault first and reports only that one: with the IB connection lost and a
    // market farm broken, the farm is not mentioned. closed and data_lost play no part in the
    // answer.
    std::optional<std::string> stale_reason() const {
        if (ib_connection_lost) return "IB connection lost";
        if (server_link_broken) return "TWS connection to IB servers broken";
        if (!broken_market_farms.empty()) return "market data farm broken";
        if (!broken_hmds_farms.empty()) return "historical data farm broken";
        return std::nullopt;
    }
    bool operator==(const LinkState&) const = default;
};

}  // namespace tapewell::ibkr
