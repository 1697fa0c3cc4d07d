// What one incoming TWS message is, for this program: the single place that
// says which messages carry data for a request, which are notices, which
// change the link state, which end a request and which reset a book, and what
// an error means (its ErrorKind). Pure functions, no state: the live
// connection's reader (client.cpp) and the offline replay of a recording
// (replay.cpp) both route every message through them, so one message means
// the same thing live and replayed. Safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tapewell::ibkr {

// What a whole frame is, by its message id.
enum class MessageRole {
    DepthRow,          // MARKET_DEPTH / MARKET_DEPTH_L2: a row change for a depth request
    Tick,              // TICK_BY_TICK: a print (or quote) for a tick-by-tick request
    HistoricalTrades,  // HISTORICAL_TICKS_LAST: past prints (a tick-by-tick request's back-fill)
    ContractData,      // CONTRACT_DATA: one record for a contract-details request
    ContractDataEnd,   // CONTRACT_DATA_END: the end of a contract-details answer
    Error,             // ERR_MSG: route it further with route_error()
    HandshakeRepeat,   // NEXT_VALID_ID, MANAGED_ACCTS: answers to the handshake, repeated at times
    CurrentTime,       // CURRENT_TIME: the answer to the client's time request (its probe)
    DisplayGroup,      // DISPLAY_GROUP_LIST, DISPLAY_GROUP_UPDATED: for a display-group request
    MarketRule,        // MARKET_RULE: a rule's price increments, by rule id (no request id)
    Unused,            // anything else: not a message this program uses
};

MessageRole route_message(int message_id);

// The kind of open request an id belongs to, as the caller's own table says
// (None: no open request has that id, or the id is -1).
// HistoricalTicks: a page of past prints asked for further back than a
// tick-by-tick request's back-fill (REQ_HISTORICAL_TICKS).
enum class RequestKind {
    None,
    MarketDepth,
    TickByTick,
    ContractDetails,
    DisplayGroup,
    HistoricalTicks
};

// What one TWS error (ERR_MSG) does.
enum class ErrorAction {
    // About the connection or TWS's own connectivity, whatever id it carries:
    // apply_tws_message() (link_state.hpp); ends_connection() says whether the
    // connection must close too.
    Link,
    // Informational (2100..2199): logged; an addressed request keeps running.
    Notice,
    // 317 for a depth request: TWS emptied its book; empty it too, the
    // request keeps running.
    BookReset,
    // An error for a request that keeps running (10090, 10167, and codes not
    // known to end the request).
    RequestWarning,
    // Ends the addressed request: TWS sends nothing more for it and needs no
    // cancel.
    RequestEnded,
    // An error for no open request: logged only.
    Unaddressed,
};

struct ErrorRoute {
    ErrorAction action = ErrorAction::Unaddressed;
    ErrorKind kind = ErrorKind::Other;
    bool operator==(const ErrorRoute&) const = default;
};

// Whether `code` is one of TWS's informational notices (2100..2199), logged
// as a notice rather than an error, whatever else it does.
bool is_tws_notice(int code);

// What error `code` means, whatever request it is for:
//   200 NotFound; 309, 10190 LimitReached; 354, 10089, 10168, 10186, 10197
//   NoPermission; 10092 NotSupported; 320..322 InvalidRequest; 316 Interrupted;
//   504 NotConnected; 2152, 10090 PartialData; 10167 DelayedData;
//   326 ClientIdInUse; anything else Other.
ErrorKind tws_error_kind(int code);

// Routes an error with `code` addressed to an open request of kind `request`:
//  - link messages (changes_link_state) and 504 "Not connected": Link, for
//    any id;
//  - 2100..2199: Notice;
//  - no open request: Unaddressed;
//  - depth: 317 BookReset; 200, 309, 316, 320..322, 354, 10089, 10092, 10168,
//    10186, 10197 RequestEnded; others RequestWarning;
//  - tick-by-tick: 162, 200, 320..322, 354, 10089, 10168, 10186, 10189,
//    10190, 10197 RequestEnded; others RequestWarning;
//  - contract details: every error RequestEnded (no CONTRACT_DATA_END follows);
//  - display groups (a query or a subscription): every error RequestEnded;
//  - historical ticks: every error RequestEnded (162 no data or a pacing
//    violation, 366, 354, 10090, 200: TWS sends no answer after it).
ErrorRoute route_error(int code, RequestKind request);

// Whether a Link error closes the connection: 1300 (TWS moved its API port
// and drops the connection) and 504 (TWS is not connected: the connection is
// of no use until it is made again).
bool ends_connection(int code);

// The display text of a TWS error: "TWS error <code>: <message>".
std::string tws_error_text(int code, std::string_view message);

// The exchanges a PartialData message (2152, 10090) says are missing, as one
// line for the user, or nothing when it names none (a 2152 that only lists
// the exchanges that do send). 2152: "Missing market data permissions: " and
// the text after "Need additional market data permissions - " (e.g. "Depth:
// NASDAQ; NYSE"), trailing separators trimmed; 10090: TWS's own text, trimmed.
std::optional<std::string> missing_permissions(int code, std::string_view message);

}  // namespace tapewell::ibkr
