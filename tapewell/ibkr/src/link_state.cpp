#include "ibkr/link_state.hpp"

#include <algorithm>

namespace tapewell::ibkr {

namespace {

constexpr std::string_view kWhitespace = " \t\r\n";

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(kWhitespace);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kWhitespace);
    return text.substr(first, last - first + 1);
}

std::string farm_name(std::string_view text) {
    auto at = text.rfind(':');
    if (at == std::string_view::npos) at = text.rfind('.');
    const std::string_view name = at == std::string_view::npos ? text : text.substr(at + 1);
    return std::string(trimmed(name));
}

void add_farm(std::vector<std::string>& farms, std::string name) {
    if (std::find(farms.begin(), farms.end(), name) == farms.end())
        farms.push_back(std::move(name));
}

void remove_farm(std::vector<std::string>& farms, const std::string& name) {
    farms.erase(std::remove(farms.begin(), farms.end(), name), farms.end());
}

}  // namespace

std::optional<std::string> LinkState::stale_reason() const {
    if (not_responding) return "TWS not responding";
    if (ib_connection_lost) return "IB connection lost";
    if (server_link_broken) return "TWS connection to IB servers broken";
    if (!broken_market_farms.empty()) return "market data farm broken";
    if (!broken_hmds_farms.empty()) return "historical data farm broken";
    return std::nullopt;
}

bool changes_link_state(int code) {
    switch (code) {
        case kIbConnectionLostCode:
        case kRestoredDataLostCode:
        case kRestoredDataKeptCode:
        case kApiPortMovedCode:
        case kMarketFarmBrokenCode:
        case kMarketFarmOkCode:
        case kHmdsFarmBrokenCode:
        case kHmdsFarmOkCode:
        case kMarketFarmInactiveCode:
        case kServerLinkBrokenCode:
            return true;
        default:
            return false;
    }
}

std::optional<std::uint16_t> moved_port_in(std::string_view text) {
    const std::string_view body = trimmed(text);
    std::size_t start = body.size();
    while (start > 0 && body[start - 1] >= '0' && body[start - 1] <= '9') --start;
    const std::string_view digits = body.substr(start);
    // More digits than any port has (leading zeros aside) is not a port.
    const std::string_view significant =
        digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
    if (digits.empty() || significant.size() > 5) return std::nullopt;
    std::uint32_t port = 0;
    for (const char c : significant) port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port == 0 || port > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

void apply_tws_message(LinkState& state, int code, std::string_view text) {
    switch (code) {
        case kIbConnectionLostCode:
            state.ib_connection_lost = true;
            break;
        case kRestoredDataLostCode:
            ++state.data_lost;
            [[fallthrough]];
        case kRestoredDataKeptCode:
            state.ib_connection_lost = false;
            state.server_link_broken = false;
            break;
        case kServerLinkBrokenCode:
            state.server_link_broken = true;
            break;
        case kMarketFarmBrokenCode:
            add_farm(state.broken_market_farms, farm_name(text));
            break;
        case kMarketFarmOkCode:
            state.server_link_broken = false;
            remove_farm(state.broken_market_farms, farm_name(text));
            break;
        case kMarketFarmInactiveCode:
            remove_farm(state.broken_market_farms, farm_name(text));
            break;
        case kHmdsFarmBrokenCode:
            add_farm(state.broken_hmds_farms, farm_name(text));
            break;
        case kHmdsFarmOkCode:
            state.server_link_broken = false;
            remove_farm(state.broken_hmds_farms, farm_name(text));
            break;
        case kApiPortMovedCode:
            state.moved_to_port = moved_port_in(text);
            break;
        default:
            break;
    }
}

}  // namespace tapewell::ibkr
