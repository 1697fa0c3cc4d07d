// The TWS API wire codec, server side: what TWS reads and writes. Used by the
// loopback simulator and by tests to produce the exact frames the client
// codec (wire.hpp) consumes. Pure functions over bytes, no sockets, no clock.
//
// Reading: the client hello is parsed straight from the connection's first
// bytes (it is not a normal frame); every later client message is a frame
// payload from a FrameReader, decoded by the request decoders below with the
// negotiated server version. Bad input gives an Error naming the message, the
// field index (1-based, the message id being field 1) and the bad value;
// nothing crashes or allocates beyond the frame size limit.
//
// Writing: each encoder returns one whole frame (4-byte big-endian length +
// payload), laid out for the negotiated server version exactly as TWS lays it
// out. Doubles are written as the shortest text that reads back (fixed
// notation for ordinary magnitudes, so 0.0001 is "0.0001" and 187.25 is
// "187.25"); a NaN Decimal size is written as an empty (unset) field. A text
// holding a NUL byte cannot be framed and makes the encoder return an Error.
// From server version 153 the long name and error texts are written with
// non-ASCII characters as \uXXXX escapes, as TWS does.
//
// Thread safety: every function is reentrant; no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "core/wire.hpp"

namespace tapewell::ibkr::wire {

// ---------------------------------------------------------------------------
// Handshake

struct ClientHello {
    int min_version = 0;
    int max_version = 0;
    std::string options;       // text after the first space ("+PACEAPI"), may be empty
    std::size_t consumed = 0;  // bytes of the input the hello occupied
};

// Parses the hello from the start of the connection's bytes: "API\0", a
// 4-byte big-endian length, then "v<min>..<max>" or "v<n>", optionally a space
// and connect options, with no NUL. Returns nothing while more bytes are
// needed; an Error as soon as the bytes cannot be a hello (wrong prefix, a
// length over kMaxPayload, a malformed version text, min > max).
Result<std::optional<ClientHello>> parse_client_hello(std::string_view bytes);

// min(client max, server max), or nothing when that is below the client's min.
std::optional<int> negotiate_version(const ClientHello& hello, int server_max_version);

// The first frame to the client: the negotiated version and the connection
// time, free text such as "20250102 09:29:58 US/Eastern".
Result<std::string> encode_server_hello(int server_version, std::string_view connection_time);

// ---------------------------------------------------------------------------
// Client requests, as TWS reads them

// The contract fields of a request, as they appear on the wire. A field the
// negotiated version does not carry keeps its default.
struct RequestContract {
    std::int64_t con_id = 0;
    std::string symbol;
    std::string sec_type;
    std::string last_trade_date_or_contract_month;
    std::optional<double> strike;  // nothing when sent empty (unset)
    std::string right;
    std::string multiplier;
    std::string exchange;  // at 70..74 may hold "SMART:<primary>" as sent
    std::string primary_exchange;
    std::string currency;
    std::string local_symbol;
    std::string trading_class;
};

struct StartApiRequest {
    int version = 0;
    int client_id = 0;
    std::string optional_capabilities;
};

struct MktDepthRequest {
    int version = 0;
    int req_id = 0;
    RequestContract contract;
    int num_rows = 0;
    bool smart_depth = false;
    std::string options;  // TagValue list text as sent ("tag=value;...")
};

struct CancelMktDepthRequest {
    int version = 0;
    int req_id = 0;
    bool smart_depth = false;
};

struct TickByTickRequest {
    int req_id = 0;
    RequestContract contract;
    std::string tick_type;  // "Last", "AllLast", "BidAsk", "MidPoint" (not checked here)
    int number_of_ticks = 0;
    bool ignore_size = false;
};

// REQ_HISTORICAL_TICKS as TWS reads it (wire.hpp, encode_req_historical_ticks).
struct HistoricalTicksRequest {
    int req_id = 0;
    RequestContract contract;
    bool include_expired = false;
    std::string start;  // "yyyymmdd hh:mm:ss zone", "yyyymmdd-hh:mm:ss" (UTC) or empty
    std::string end;
    int number_of_ticks = 0;
    std::string what_to_show;  // "TRADES", "BID_ASK", "MIDPOINT" (not checked here)
    bool use_rth = false;
    bool ignore_size = false;
    std::string misc_options;
};

struct CancelTickByTickRequest {
    int req_id = 0;
};

struct MarketRuleRequest {
    int market_rule_id = 0;
};

struct ContractDetailsRequest {
    int version = 0;
    int req_id = 0;
    RequestContract contract;
    bool include_expired = false;
    std::string sec_id_type;
    std::string sec_id;
    std::string issuer_id;
};

Result<StartApiRequest> decode_start_api(std::string_view payload, int server_version);
Result<MktDepthRequest> decode_req_mkt_depth(std::string_view payload, int server_version);
Result<CancelMktDepthRequest> decode_cancel_mkt_depth(std::string_view payload, int server_version);
Result<TickByTickRequest> decode_req_tick_by_tick(std::string_view payload, int server_version);
Result<CancelTickByTickRequest> decode_cancel_tick_by_tick(std::string_view payload);
Result<MarketRuleRequest> decode_req_market_rule(std::string_view payload);
Result<HistoricalTicksRequest> decode_req_historical_ticks(std::string_view payload);
Result<ContractDetailsRequest> decode_req_contract_details(std::string_view payload,
                                                           int server_version);

// The account and order requests other TWS API clients send right after the
// handshake, and wait on: each is answered with no data and its end marker.
enum class AccountMsg : int {
    ReqOpenOrders = 5,
    ReqAccountData = 6,  // reqAccountUpdates
    ReqExecutions = 7,
    ReqAutoOpenOrders = 15,
    ReqAllOpenOrders = 16,
    ReqManagedAccounts = 17,
    ReqPositions = 61,
    ReqAccountSummary = 62,
    ReqPositionsMulti = 74,
    ReqAccountUpdatesMulti = 76,
    ReqCompletedOrders = 99,
};

// One of them: its id, its request id (ReqExecutions, ReqAccountSummary,
// the *Multi requests; 0 otherwise), and for ReqAccountData whether it
// subscribes and the account code. Fields after those are not read.
struct AccountRequest {
    int msg_id = 0;
    int req_id = 0;
    bool subscribe = false;
    std::string account;
};
Result<AccountRequest> decode_account_request(std::string_view payload);

// The answer TWS gives an account with no positions, orders or executions:
// the request's end marker (OPEN_ORDER_END 53, ACCT_DOWNLOAD_END 54 with the
// account, EXECUTION_DATA_END 55, MANAGED_ACCTS 15 with `accounts`,
// POSITION_END 62, ACCOUNT_SUMMARY_END 64, POSITION_MULTI_END 72,
// ACCOUNT_UPDATE_MULTI_END 74, COMPLETED_ORDERS_END 102); nothing for
// reqAccountUpdates with subscribe off (a cancel). `accounts` names the
// account of a ReqAccountData that gives none.
std::vector<std::string> encode_account_answer(const AccountRequest& request,
                                               const std::vector<std::string>& accounts);

// One of the four display-group requests (67 to 70): which, its request id,
// the group (SUBSCRIBE_TO_GROUP_EVENTS) and the contract info
// (UPDATE_DISPLAY_GROUP, kMaxNameText).
struct DisplayGroupRequest {
    OutMsg kind = OutMsg::QueryDisplayGroups;
    int req_id = 0;
    int group_id = 0;
    std::string contract_info;
};
Result<DisplayGroupRequest> decode_display_group_request(std::string_view payload);

// Any other message id; the frame is whole, so it can be answered or ignored.
struct UnknownRequest {
    int msg_id = 0;
};

using ClientRequest =
    std::variant<StartApiRequest, MktDepthRequest, CancelMktDepthRequest, TickByTickRequest,
                 CancelTickByTickRequest, ContractDetailsRequest, AccountRequest,
                 DisplayGroupRequest, MarketRuleRequest, HistoricalTicksRequest, UnknownRequest>;

// Dispatches on the message id. An unparsable id or a malformed known
// request is an Error; an unknown id is an UnknownRequest.
Result<ClientRequest> decode_client_request(std::string_view payload, int server_version);

// ---------------------------------------------------------------------------
// Server messages. Each returns the whole frame.

// ERR_MSG (4): below 194 "4|2|id|code|msg[|advancedOrderRejectJson if >= 166]";
// from 194 "4|id|code|msg|advancedOrderRejectJson|errorTime". error_time_ms
// is written only from 194.
Result<std::string> encode_error_msg(int server_version, const ErrorMsg& msg);

Result<std::string> encode_next_valid_id(std::int64_t order_id);

// MANAGED_ACCTS (15) with the accounts joined by commas.
Result<std::string> encode_managed_accounts(const std::vector<std::string>& accounts);

// MARKET_DEPTH (12): market_maker and is_smart_depth are not carried.
Result<std::string> encode_market_depth(const DepthRecord& record);
// MARKET_DEPTH_L2 (13): is_smart_depth written from 146.
Result<std::string> encode_market_depth_l2(int server_version, const DepthRecord& record);

// TICK_BY_TICK (99) for every tick type: 0 writes the head only, 1/2 the
// trade fields, 3 the quote fields, 4 the midpoint. Another type is an Error.
Result<std::string> encode_tick_by_tick(const TickByTick& tick);

// Everything TWS writes in a CONTRACT_DATA (10).
struct FundData {
    std::string fund_name;
    std::string fund_family;
    std::string fund_type;
    std::string fund_front_load;
    std::string fund_back_load;
    std::string fund_back_load_time_interval;
    std::string fund_management_fee;
    bool fund_closed = false;
    bool fund_closed_for_new_investors = false;
    bool fund_closed_for_new_money = false;
    std::string fund_notify_amount;
    std::string fund_minimum_initial_purchase;
    std::string fund_subsequent_minimum_purchase;
    std::string fund_blue_sky_states;
    std::string fund_blue_sky_territories;
    std::string fund_distribution_policy_indicator;
    std::string fund_asset_type;
};

struct FullContractDetails {
    int req_id = 0;
    std::string symbol;
    std::string sec_type;
    std::string last_trade_date_or_contract_month;
    std::string last_trade_date;  // from 182
    double strike = 0;
    std::string right;
    std::string exchange;
    std::string currency;
    std::string local_symbol;
    std::string market_name;
    std::string trading_class;
    std::int64_t con_id = 0;
    double min_tick = 0;
    int md_size_multiplier = 1;  // only 110 <= version < 164
    std::string multiplier;
    std::string order_types;
    std::string valid_exchanges;
    int price_magnifier = 1;
    std::int64_t under_con_id = 0;
    std::string long_name;
    std::string primary_exchange;
    std::string contract_month;
    std::string industry;
    std::string category;
    std::string subcategory;
    std::string time_zone_id;
    std::string trading_hours;
    std::string liquid_hours;
    std::string ev_rule;
    std::optional<double> ev_multiplier;  // nothing: written empty, as TWS does for stocks
    std::vector<std::pair<std::string, std::string>> sec_ids;  // (tag, value), e.g. ISIN
    int agg_group = 0;                                         // from 121
    std::string under_symbol;                                  // from 122
    std::string under_sec_type;                                // from 122
    std::string market_rule_ids;                               // from 126
    std::string real_expiration_date;                          // from 134
    std::string stock_type;                                    // from 152
    double size_min_tick = 0;                                  // only at 163; NaN written empty
    double min_size = 0;                                       // from 164; NaN written empty
    double size_increment = 0;
    double suggested_size_increment = 0;
    FundData fund;  // from 179, only when sec_type == "FUND"
    std::vector<std::pair<std::string, std::string>> ineligibility_reasons;  // (id, text), from 186
};

// CONTRACT_DATA (10) with every gate: below 164 a version field 8 after the id
// and mdSizeMultiplier after minTick (from 110); 163's sizeMinTick; 164's
// size rules; 179's fund block; 182's lastTradeDate; 186's ineligibility list.
Result<std::string> encode_contract_data(int server_version, const FullContractDetails& details);

Result<std::string> encode_contract_data_end(int req_id);
// DISPLAY_GROUP_LIST: `67`, `1`, reqId, the ids joined by "|".
Result<std::string> encode_display_group_list(int req_id, const std::vector<int>& groups);
// DISPLAY_GROUP_UPDATED: `68`, `1`, reqId, contractInfo.
Result<std::string> encode_display_group_updated(int req_id, std::string_view contract_info);

// MARKET_RULE (93): the rule's id and its price increments, lowest edge first.
Result<std::string> encode_market_rule(const MarketRule& rule);

// HISTORICAL_TICKS_LAST (98): the ticks in their order, then `done`.
Result<std::string> encode_historical_ticks_last(const HistoricalTicksLast& m);

// The text with every non-ASCII UTF-8 character written as \uXXXX (a
// surrogate pair above U+FFFF); bytes that are not valid UTF-8 are kept.
std::string escape_unicode(std::string_view utf8);

}  // namespace tapewell::ibkr::wire
