// What TWS writes that the codec leaves to the server: the texts of the
// errors and notices the simulator sends, and the ids of the messages it
// answers that the client codec never sends itself (wire.hpp's enums name
// only what the client uses).
#pragma once

#include <string>
#include <string_view>

#include "core/wire.hpp"

namespace tapewell::sim {

// A message id of the codec's enums as the int the wire carries.
constexpr int msg_id(ibkr::wire::InMsg m) {
    return static_cast<int>(m);
}
constexpr int msg_id(ibkr::wire::OutMsg m) {
    return static_cast<int>(m);
}

// A message id no TWS version writes: the garbage frames' "unknown message".
inline constexpr int kUnknownMsg = 187;

inline constexpr const char* kText326 =
    "Unable to connect as the client id is already in use. Retry with a unique client id.";
inline constexpr const char* kText100 = "Max rate of messages per second has been exceeded.";
inline constexpr const char* kText200 = "No security definition has been found for the request";
inline constexpr const char* kText317 =
    "Market depth data has been RESET. Please empty deep book contents before applying any new "
    "entries.";
inline constexpr const char* kText322 = "Error processing request.Duplicate ticker id";
inline constexpr const char* kText10092 =
    "Deep market data is not supported for this combination of security type/exchange";
inline constexpr const char* kText10189 =
    "Failed to request tick-by-tick data.No market data permissions for ISLAND STK.";
inline constexpr const char* kText10190 = "Max number of tick-by-tick requests has been reached.";
// 2152 for a SMART depth request: the exchanges that send depth and top of
// book, and (missing-permissions) those the account lacks permissions for.
inline constexpr const char* kText2152 = "Exchanges - Depth: IEX; NASDAQ; NYSE; Top: BYX; ";
inline constexpr const char* kText2152Missing =
    "Exchanges - Depth: IEX; Top: BYX; Need additional market data permissions - Depth: NASDAQ; "
    "NYSE; ";
inline constexpr const char* kText2107 =
    "HMDS data farm connection is inactive but should be available upon demand.ushmds";
inline constexpr const char* kText1100 =
    "Connectivity between IB and Trader Workstation has been lost.";
inline constexpr const char* kText1101 =
    "Connectivity between IB and Trader Workstation has been restored - data lost.";
inline constexpr const char* kText1102 =
    "Connectivity between IB and Trader Workstation has been restored - data maintained.";
inline constexpr const char* kText2110 =
    "Connectivity between Trader Workstation and server is broken. It will be restored "
    "automatically.";
inline constexpr const char* kText1300 =
    "TWS socket port has been reset and this connection is being dropped. Please reconnect on the "
    "new port - ";

// "Max number (N) of market depth requests has been reached."
inline std::string text_309(int limit) {
    return "Max number (" + std::to_string(limit) + ") of market depth requests has been reached.";
}

// TWS's text for an error code the scenarios send (depth limit `limit` for
// 309); a made-up text naming the code for codes not listed.
inline std::string error_text(int code, int limit = 3) {
    switch (code) {
        case 162:
            return "Historical Market Data Service error message:No market data permissions.";
        case 200:
            return kText200;
        case 309:
            return text_309(limit);
        case 316:
            return "Market depth data has been HALTED. Please re-subscribe.";
        case 322:
            return kText322;
        case 354:
            return "Requested market data is not subscribed.";
        case 504:
            return "Not connected";
        case 10089:
            return "Requested market data requires additional subscription for API. See link in "
                   "'Market Data Connections' dialog for more details.";
        case 10090:
            return "Part of requested market data is not subscribed. Subscription-independent "
                   "ticks are still active.Delayed market data is not available.AAPL NASDAQ.NMS/"
                   "TOP/ALL";
        case 10092:
            return kText10092;
        case 10167:
            return "Requested market data is not subscribed. Displaying delayed market data.";
        case 10168:
            return "Requested market data is not subscribed. Delayed market data is not enabled.";
        case 10189:
            return kText10189;
        case 10190:
            return kText10190;
        case 2152:
            return kText2152Missing;
        default:
            return "Simulated TWS error " + std::to_string(code);
    }
}

// The farms a session hears about when it starts.
inline constexpr const char* kMarketFarm = "usfarm";
inline constexpr const char* kText2106Start = "HMDS data farm connection is OK:ushmds";
inline constexpr const char* kText2158Start = "Sec-def data farm connection is OK:secdefnj";

// The text of a farm notice (2103, 2104, 2105, 2106, 2108) naming `farm`;
// empty for another code.
inline std::string farm_text(int code, std::string_view farm) {
    std::string text;
    switch (code) {
        case 2103:
            text = "Market data farm connection is broken:";
            break;
        case 2104:
            text = "Market data farm connection is OK:";
            break;
        case 2105:
            text = "HMDS data farm connection is broken:";
            break;
        case 2106:
            text = "HMDS data farm connection is OK:";
            break;
        case 2108:
            text = "Market data farm connection is inactive but should be available upon demand.";
            break;
        default:
            return {};
    }
    return text.append(farm);
}

}  // namespace tapewell::sim
