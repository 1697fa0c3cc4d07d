// LinkState: what TWS says about its own connectivity on one connection
// (connection to IB's servers, data farms, a moved API port), and whether the
// connection itself is still up.
//
// A connection's reader keeps one LinkState and publishes every change of it
// through TwsClient::link_state(). apply_tws_message() is the pure part: it
// turns one TWS message (code and text, as carried by ERR_MSG) into the new
// state, so each transition can be checked without a socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tapewell::ibkr {

// TWS message codes that change a LinkState.
inline constexpr int kIbConnectionLostCode = 1100;
inline constexpr int kRestoredDataLostCode = 1101;
inline constexpr int kRestoredDataKeptCode = 1102;
inline constexpr int kApiPortMovedCode = 1300;
inline constexpr int kMarketFarmBrokenCode = 2103;
inline constexpr int kMarketFarmOkCode = 2104;
inline constexpr int kHmdsFarmBrokenCode = 2105;
inline constexpr int kHmdsFarmOkCode = 2106;
inline constexpr int kMarketFarmInactiveCode = 2108;
inline constexpr int kServerLinkBrokenCode = 2110;

// What TWS said about its own connectivity on one connection, and whether the
// connection itself is still up. Updated by the connection's reader.
struct LinkState {
    bool ib_connection_lost = false;  // 1100, until 1101 or 1102
    bool server_link_broken = false;  // 2110, until 1101, 1102 or a farm OK notice
    std::vector<std::string>
        broken_market_farms;  // 2103 farm names, until 2104 or 2108 for that farm
    std::vector<std::string> broken_hmds_farms;  // 2105 farm names, until 2106 for that farm
    std::uint64_t data_lost = 0;  // count of 1101 received: each one asks for a resubscribe
    std::optional<std::uint16_t> moved_to_port;  // 1300: the port named at the end of its text
    // TWS has sent nothing, not even the answer to the client's time request,
    // for longer than the probe allows (ProbeTimes); cleared by the next
    // message from TWS.
    bool not_responding = false;
    // The last time request's round trip, once one was answered.
    std::optional<std::chrono::microseconds> round_trip;
    bool closed = false;  // the connection has ended (any cause, local close included)
    // Display text when closed, e.g. "closed by TWS", "TWS moved its API port
    // to 7497", a keepalive/IO error text, "closed by this program".
    std::string close_reason;
    // Why market data is not flowing, or nullopt when it flows. Exactly these
    // texts, first that applies: "TWS not responding" (not_responding), "IB
    // connection lost" (1100), "TWS connection to IB servers broken" (2110),
    // "market data farm broken" (2103), "historical data farm broken" (2105).
    std::optional<std::string> stale_reason() const;
    bool operator==(const LinkState&) const = default;
};

// Whether apply_tws_message() may change a state for this code: messages
// about the link, whatever request id they carry.
bool changes_link_state(int code);

// Applies one TWS message to `state`:
// - 1100 sets ib_connection_lost; 1101 and 1102 clear it and
//   server_link_broken, and 1101 also counts in data_lost;
// - 2110 sets server_link_broken; 2104 and 2106 clear it;
// - 2103 / 2105 add the farm to the broken market / HMDS farms (once);
//   2104 or 2108 / 2106 remove that farm (a farm not listed is fine);
// - 1300 sets moved_to_port to the port that ends the text (trailing
//   whitespace ignored), when that is a number in 1..65535; otherwise it
//   stays unset. Closing the connection is the caller's part.
// Every other code leaves the state unchanged. The farm is the text after
// the last ':' or, when there is none, after the last '.' (2108 writes
// "...upon demand.usfarm"), or the whole text, whitespace trimmed. Any text,
// however malformed, is accepted.
void apply_tws_message(LinkState& state, int code, std::string_view text);

// The port named at the end of a 1300 text, if any (1..65535).
std::optional<std::uint16_t> moved_port_in(std::string_view text);

}  // namespace tapewell::ibkr
