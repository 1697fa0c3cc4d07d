#include "wire_server/wire_server.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <system_error>

#include "core/utf8.hpp"

namespace tapewell::ibkr::wire {

namespace {

constexpr std::string_view kHelloPrefix("API\0", 4);

// A positive decimal integer filling the whole text.
bool parse_version_number(std::string_view s, int& out) {
    if (s.empty()) return false;
    const char* end = s.data() + s.size();
    const auto res = std::from_chars(s.data(), end, out);
    return res.ec == std::errc() && res.ptr == end && out > 0;
}

// Which optional contract fields a request carries at the negotiated version.
struct ContractGates {
    bool con_id = true;
    bool multiplier = true;
    bool primary_exchange = true;
    bool trading_class = true;
};

void read_contract(FieldReader& r, const ContractGates& g, RequestContract& c) {
    if (g.con_id) c.con_id = r.read_int64("conId");
    c.symbol = r.read_string("symbol");
    c.sec_type = r.read_string("secType");
    c.last_trade_date_or_contract_month = r.read_string("lastTradeDateOrContractMonth");
    c.strike = r.read_opt_double("strike");
    c.right = r.read_string("right");
    if (g.multiplier) c.multiplier = r.read_string("multiplier");
    c.exchange = r.read_string("exchange");
    if (g.primary_exchange) c.primary_exchange = r.read_string("primaryExchange");
    c.currency = r.read_string("currency");
    c.local_symbol = r.read_string("localSymbol");
    if (g.trading_class) c.trading_class = r.read_string("tradingClass");
}

void append_escape(std::string& out, std::uint32_t unit) {
    constexpr char kHex[] = "0123456789abcdef";
    out += "\\u";
    out.push_back(kHex[(unit >> 12) & 0xF]);
    out.push_back(kHex[(unit >> 8) & 0xF]);
    out.push_back(kHex[(unit >> 4) & 0xF]);
    out.push_back(kHex[unit & 0xF]);
}

}  // namespace

std::string escape_unicode(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        const Utf8Char ch = decode_utf8(utf8.substr(i));
        if (ch.length == 0) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        const std::uint32_t cp = ch.code_point;
        if (cp >= 0x10000) {
            const std::uint32_t v = cp - 0x10000;
            append_escape(out, 0xD800 + (v >> 10));
            append_escape(out, 0xDC00 + (v & 0x3FF));
        } else {
            append_escape(out, cp);
        }
        i += ch.length;
    }
    return out;
}

// ---------------------------------------------------------------------------
// Handshake

Result<std::optional<ClientHello>> parse_client_hello(std::string_view bytes) {
    const std::size_t have = std::min(bytes.size(), kHelloPrefix.size());
    if (bytes.substr(0, have) != kHelloPrefix.substr(0, have)) {
        return Error{"client hello: the connection does not start with \"API\\0\" but with " +
                     quote_value(bytes.substr(0, have))};
    }
    if (bytes.size() < 8) return std::optional<ClientHello>{};
    const auto b = [&](std::size_t k) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
    };
    const std::uint32_t len = (b(4) << 24) | (b(5) << 16) | (b(6) << 8) | b(7);
    if (len > kMaxPayload) {
        return Error{"client hello: length " + std::to_string(len) + " exceeds the limit of " +
                     std::to_string(kMaxPayload) + " bytes"};
    }
    if (bytes.size() - 8 < len) return std::optional<ClientHello>{};

    const std::string_view text = bytes.substr(8, len);
    const std::size_t space = text.find(' ');
    const std::string_view versions = text.substr(0, space);
    ClientHello hello;
    hello.consumed = 8 + std::size_t{len};
    if (space != std::string_view::npos) hello.options = std::string(text.substr(space + 1));

    const auto bad = [&] {
        return Error{"client hello: " + quote_value(text) +
                     " is not \"v<min>..<max>\" or \"v<version>\""};
    };
    if (versions.empty() || versions.front() != 'v') return bad();
    const std::string_view range = versions.substr(1);
    const std::size_t dots = range.find("..");
    if (dots == std::string_view::npos) {
        if (!parse_version_number(range, hello.min_version)) return bad();
        hello.max_version = hello.min_version;
    } else if (!parse_version_number(range.substr(0, dots), hello.min_version) ||
               !parse_version_number(range.substr(dots + 2), hello.max_version)) {
        return bad();
    }
    if (hello.min_version > hello.max_version) {
        return Error{"client hello: minimum version " + std::to_string(hello.min_version) +
                     " is above the maximum " + std::to_string(hello.max_version)};
    }
    return std::optional<ClientHello>{std::move(hello)};
}

std::optional<int> negotiate_version(const ClientHello& hello, int server_max_version) {
    const int v = std::min(hello.max_version, server_max_version);
    if (v < hello.min_version) return std::nullopt;
    return v;
}

Result<std::string> encode_server_hello(int server_version, std::string_view connection_time) {
    FrameWriter w("server hello");
    w.put(server_version);
    if (server_version >= 20) w.put(connection_time);
    return std::move(w).finish();
}

// ---------------------------------------------------------------------------
// Client requests

Result<StartApiRequest> decode_start_api(std::string_view payload, int server_version) {
    FieldReader r(payload, "START_API");
    r.expect_id(OutMsg::StartApi);
    StartApiRequest m;
    m.version = r.read_int("version");
    m.client_id = r.read_int("clientId");
    if (server_version >= 72) m.optional_capabilities = r.read_string("optionalCapabilities");
    return r.finish(std::move(m));
}

Result<MktDepthRequest> decode_req_mkt_depth(std::string_view payload, int server_version) {
    FieldReader r(payload, "REQ_MKT_DEPTH");
    r.expect_id(OutMsg::ReqMktDepth);
    MktDepthRequest m;
    m.version = r.read_int("version");
    m.req_id = r.read_int("reqId");
    read_contract(r,
                  {.con_id = server_version >= 68,
                   .multiplier = server_version >= 15,
                   .primary_exchange = server_version >= 149,
                   .trading_class = server_version >= 68},
                  m.contract);
    if (server_version >= 19) m.num_rows = r.read_int("numRows");
    if (server_version >= kVersionSmartDepth) m.smart_depth = r.read_bool("isSmartDepth");
    if (server_version >= 70) m.options = r.read_string("mktDepthOptions");
    return r.finish(std::move(m));
}

Result<CancelMktDepthRequest> decode_cancel_mkt_depth(std::string_view payload,
                                                      int server_version) {
    FieldReader r(payload, "CANCEL_MKT_DEPTH");
    r.expect_id(OutMsg::CancelMktDepth);
    CancelMktDepthRequest m;
    m.version = r.read_int("version");
    m.req_id = r.read_int("reqId");
    if (server_version >= kVersionSmartDepth) m.smart_depth = r.read_bool("isSmartDepth");
    return r.finish(std::move(m));
}

Result<TickByTickRequest> decode_req_tick_by_tick(std::string_view payload, int server_version) {
    FieldReader r(payload, "REQ_TICK_BY_TICK_DATA");
    r.expect_id(OutMsg::ReqTickByTickData);
    TickByTickRequest m;
    m.req_id = r.read_int("reqId");
    read_contract(r, ContractGates{}, m.contract);
    m.tick_type = r.read_string("tickType");
    if (server_version >= kVersionTickByTickIgnoreSize) {
        m.number_of_ticks = r.read_int("numberOfTicks");
        m.ignore_size = r.read_bool("ignoreSize");
    }
    return r.finish(std::move(m));
}

Result<DisplayGroupRequest> decode_display_group_request(std::string_view payload) {
    auto id = message_id(payload);
    if (!id) return std::move(id).error();
    DisplayGroupRequest m;
    m.kind = static_cast<OutMsg>(*id);
    FieldReader r(payload, "display group request");
    r.skip(2);  // id, version
    m.req_id = r.read_int("reqId");
    if (m.kind == OutMsg::SubscribeToGroupEvents) m.group_id = r.read_int("groupId");
    if (m.kind == OutMsg::UpdateDisplayGroup) {
        m.contract_info = r.read_text("contractInfo", kMaxNameText);
    }
    return r.finish(std::move(m));
}

Result<CancelTickByTickRequest> decode_cancel_tick_by_tick(std::string_view payload) {
    FieldReader r(payload, "CANCEL_TICK_BY_TICK_DATA");
    r.expect_id(OutMsg::CancelTickByTickData);
    CancelTickByTickRequest m;
    m.req_id = r.read_int("reqId");
    return r.finish(std::move(m));
}

Result<MarketRuleRequest> decode_req_market_rule(std::string_view payload) {
    FieldReader r(payload, "REQ_MARKET_RULE");
    r.expect_id(OutMsg::ReqMarketRule);
    MarketRuleRequest m;
    m.market_rule_id = r.read_int("marketRuleId");
    return r.finish(std::move(m));
}

Result<HistoricalTicksRequest> decode_req_historical_ticks(std::string_view payload) {
    FieldReader r(payload, "REQ_HISTORICAL_TICKS");
    r.expect_id(OutMsg::ReqHistoricalTicks);
    HistoricalTicksRequest m;
    m.req_id = r.read_int("reqId");
    read_contract(r, ContractGates{}, m.contract);
    m.include_expired = r.read_bool("includeExpired");
    m.start = r.read_text("startDateTime", kMaxNameText);
    m.end = r.read_text("endDateTime", kMaxNameText);
    m.number_of_ticks = r.read_int("numberOfTicks");
    m.what_to_show = r.read_text("whatToShow", kMaxNameText);
    m.use_rth = r.read_bool("useRth");
    m.ignore_size = r.read_bool("ignoreSize");
    m.misc_options = r.read_text("miscOptions", kMaxNameText);
    return r.finish(std::move(m));
}

Result<ContractDetailsRequest> decode_req_contract_details(std::string_view payload,
                                                           int server_version) {
    FieldReader r(payload, "REQ_CONTRACT_DATA");
    r.expect_id(OutMsg::ReqContractData);
    ContractDetailsRequest m;
    m.version = r.read_int("version");
    if (server_version >= 40) m.req_id = r.read_int("reqId");
    read_contract(r,
                  {.con_id = server_version >= 37,
                   .multiplier = server_version >= 15,
                   .primary_exchange = server_version >= 75,
                   .trading_class = server_version >= 68},
                  m.contract);
    if (server_version >= 31) m.include_expired = r.read_bool("includeExpired");
    if (server_version >= 45) {
        m.sec_id_type = r.read_string("secIdType");
        m.sec_id = r.read_string("secId");
    }
    if (server_version >= kVersionContractIssuerId) m.issuer_id = r.read_string("issuerId");
    return r.finish(std::move(m));
}

Result<AccountRequest> decode_account_request(std::string_view payload) {
    FieldReader r(payload, "account request");
    AccountRequest m;
    m.msg_id = r.read_int("msgId");
    switch (static_cast<AccountMsg>(m.msg_id)) {
        case AccountMsg::ReqCompletedOrders:  // apiOnly, no version
            break;
        case AccountMsg::ReqAccountData:
            (void)r.read_int("version");
            m.subscribe = r.read_bool("subscribe");
            m.account = std::string(r.read_string("acctCode"));
            break;
        case AccountMsg::ReqExecutions:
        case AccountMsg::ReqAccountSummary:
        case AccountMsg::ReqPositionsMulti:
        case AccountMsg::ReqAccountUpdatesMulti:
            (void)r.read_int("version");
            m.req_id = r.read_int("reqId");
            break;
        default:
            break;
    }
    return r.finish(std::move(m));
}

std::vector<std::string> encode_account_answer(const AccountRequest& request,
                                               const std::vector<std::string>& accounts) {
    const auto end = [](int id, const auto&... fields) {
        FrameWriter w("account request end");
        w.put(id);
        (w.put(fields), ...);
        auto frame = std::move(w).finish();
        return frame.ok() ? std::move(frame).value() : std::string();
    };
    std::vector<std::string> out;
    switch (static_cast<AccountMsg>(request.msg_id)) {
        case AccountMsg::ReqOpenOrders:
        case AccountMsg::ReqAutoOpenOrders:
        case AccountMsg::ReqAllOpenOrders:
            out.push_back(end(53, 1));  // OPEN_ORDER_END
            break;
        case AccountMsg::ReqAccountData:
            if (request.subscribe) {
                const std::string account = !request.account.empty() ? request.account
                                            : accounts.empty()       ? std::string()
                                                                     : accounts.front();
                out.push_back(end(54, 1, std::string_view(account)));  // ACCT_DOWNLOAD_END
            }
            break;
        case AccountMsg::ReqExecutions:
            out.push_back(end(55, 1, request.req_id));  // EXECUTION_DATA_END
            break;
        case AccountMsg::ReqManagedAccounts: {
            auto frame = encode_managed_accounts(accounts);
            if (frame.ok()) out.push_back(std::move(frame).value());
            break;
        }
        case AccountMsg::ReqPositions:
            out.push_back(end(62, 1));  // POSITION_END
            break;
        case AccountMsg::ReqAccountSummary:
            out.push_back(end(64, 1, request.req_id));  // ACCOUNT_SUMMARY_END
            break;
        case AccountMsg::ReqPositionsMulti:
            out.push_back(end(72, 1, request.req_id));  // POSITION_MULTI_END
            break;
        case AccountMsg::ReqAccountUpdatesMulti:
            out.push_back(end(74, 1, request.req_id));  // ACCOUNT_UPDATE_MULTI_END
            break;
        case AccountMsg::ReqCompletedOrders:
            out.push_back(end(102));  // COMPLETED_ORDERS_END
            break;
    }
    std::erase(out, std::string());
    return out;
}

namespace {

bool is_account_request(int id) {
    switch (static_cast<AccountMsg>(id)) {
        case AccountMsg::ReqOpenOrders:
        case AccountMsg::ReqAccountData:
        case AccountMsg::ReqExecutions:
        case AccountMsg::ReqAutoOpenOrders:
        case AccountMsg::ReqAllOpenOrders:
        case AccountMsg::ReqManagedAccounts:
        case AccountMsg::ReqPositions:
        case AccountMsg::ReqAccountSummary:
        case AccountMsg::ReqPositionsMulti:
        case AccountMsg::ReqAccountUpdatesMulti:
        case AccountMsg::ReqCompletedOrders:
            return true;
    }
    return false;
}

template <class T>
Result<ClientRequest> wrap(Result<T>&& r) {
    if (!r) return std::move(r).error();
    Result<ClientRequest> out(ClientRequest(UnknownRequest{}));
    out->template emplace<T>(std::move(*r));
    return out;
}

}  // namespace

Result<ClientRequest> decode_client_request(std::string_view payload, int server_version) {
    auto id = message_id(payload);
    if (!id) return std::move(id).error();
    switch (static_cast<OutMsg>(*id)) {
        case OutMsg::StartApi:
            return wrap(decode_start_api(payload, server_version));
        case OutMsg::ReqMktDepth:
            return wrap(decode_req_mkt_depth(payload, server_version));
        case OutMsg::CancelMktDepth:
            return wrap(decode_cancel_mkt_depth(payload, server_version));
        case OutMsg::ReqTickByTickData:
            return wrap(decode_req_tick_by_tick(payload, server_version));
        case OutMsg::CancelTickByTickData:
            return wrap(decode_cancel_tick_by_tick(payload));
        case OutMsg::ReqContractData:
            return wrap(decode_req_contract_details(payload, server_version));
        case OutMsg::QueryDisplayGroups:
        case OutMsg::SubscribeToGroupEvents:
        case OutMsg::UpdateDisplayGroup:
        case OutMsg::UnsubscribeFromGroupEvents:
            return wrap(decode_display_group_request(payload));
        case OutMsg::ReqMarketRule:
            return wrap(decode_req_market_rule(payload));
        case OutMsg::ReqHistoricalTicks:
            return wrap(decode_req_historical_ticks(payload));
        case OutMsg::ReqIds:  // no fields the simulator needs: it answers by id
        case OutMsg::ReqCurrentTime:
            break;
    }
    if (is_account_request(*id)) return wrap(decode_account_request(payload));
    return ClientRequest{UnknownRequest{*id}};
}

// ---------------------------------------------------------------------------
// Server messages

Result<std::string> encode_error_msg(int server_version, const ErrorMsg& msg) {
    FrameWriter w("ERR_MSG");
    const bool escape = server_version >= kVersionEncodeAscii7;
    const auto text = [&](const std::string& s) {
        if (escape) {
            w.put(escape_unicode(s));
        } else {
            w.put(s);
        }
    };
    w.put(static_cast<int>(InMsg::Error));
    if (server_version < kVersionErrorTime) w.put(2);
    w.put(msg.id).put(msg.code);
    text(msg.message);
    if (server_version >= kVersionErrorTime) {
        text(msg.advanced_order_reject_json);
        w.put(msg.error_time_ms);
    } else if (server_version >= kVersionAdvancedReject) {
        text(msg.advanced_order_reject_json);
    }
    return std::move(w).finish();
}

Result<std::string> encode_next_valid_id(std::int64_t order_id) {
    FrameWriter w("NEXT_VALID_ID");
    w.put(static_cast<int>(InMsg::NextValidId)).put(1).put(order_id);
    return std::move(w).finish();
}

Result<std::string> encode_managed_accounts(const std::vector<std::string>& accounts) {
    std::string list;
    for (const auto& a : accounts) {
        if (!list.empty()) list.push_back(',');
        list += a;
    }
    FrameWriter w("MANAGED_ACCTS");
    w.put(static_cast<int>(InMsg::ManagedAccounts)).put(1).put(list);
    return std::move(w).finish();
}

Result<std::string> encode_market_depth(const DepthRecord& d) {
    FrameWriter w("MARKET_DEPTH");
    w.put(static_cast<int>(InMsg::MarketDepth)).put(1).put(d.req_id).put(d.position);
    w.put(d.operation).put(d.side).put_double(d.price).put_decimal(d.size);
    return std::move(w).finish();
}

Result<std::string> encode_market_depth_l2(int server_version, const DepthRecord& d) {
    FrameWriter w("MARKET_DEPTH_L2");
    w.put(static_cast<int>(InMsg::MarketDepthL2)).put(1).put(d.req_id).put(d.position);
    w.put(d.market_maker).put(d.operation).put(d.side).put_double(d.price).put_decimal(d.size);
    if (server_version >= kVersionSmartDepth) w.put(d.is_smart_depth);
    return std::move(w).finish();
}

Result<std::string> encode_tick_by_tick(const TickByTick& t) {
    FrameWriter w("TICK_BY_TICK");
    w.put(static_cast<int>(InMsg::TickByTick)).put(t.req_id).put(t.tick_type).put(t.time);
    switch (t.tick_type) {
        case 0:
            break;
        case 1:
        case 2:
            w.put_double(t.price).put_decimal(t.size).put(t.attr_mask).put(t.exchange);
            w.put(t.special_conditions);
            break;
        case 3:
            w.put_double(t.bid_price).put_double(t.ask_price).put_decimal(t.bid_size);
            w.put_decimal(t.ask_size).put(t.attr_mask);
            break;
        case 4:
            w.put_double(t.mid_point);
            break;
        default:
            return Error{"TICK_BY_TICK: tick type " + std::to_string(t.tick_type) +
                         " has no layout"};
    }
    return std::move(w).finish();
}

Result<std::string> encode_contract_data(int server_version, const FullContractDetails& d) {
    FrameWriter w("CONTRACT_DATA");
    w.put(static_cast<int>(InMsg::ContractData));
    if (server_version < kVersionSizeRules) w.put(8);  // TWS writes version 8 of the layout
    w.put(d.req_id).put(d.symbol).put(d.sec_type).put(d.last_trade_date_or_contract_month);
    if (server_version >= kVersionLastTradeDate) w.put(d.last_trade_date);
    w.put_double(d.strike).put(d.right).put(d.exchange).put(d.currency).put(d.local_symbol);
    w.put(d.market_name).put(d.trading_class).put(d.con_id).put_double(d.min_tick);
    if (server_version >= 110 && server_version < kVersionSizeRules) w.put(d.md_size_multiplier);
    w.put(d.multiplier).put(d.order_types).put(d.valid_exchanges).put(d.price_magnifier);
    w.put(d.under_con_id);
    if (server_version >= kVersionEncodeAscii7) {
        w.put(escape_unicode(d.long_name));
    } else {
        w.put(d.long_name);
    }
    w.put(d.primary_exchange).put(d.contract_month).put(d.industry).put(d.category);
    w.put(d.subcategory).put(d.time_zone_id).put(d.trading_hours).put(d.liquid_hours);
    w.put(d.ev_rule);
    if (d.ev_multiplier) {
        w.put_double(*d.ev_multiplier);
    } else {
        w.put_empty();
    }
    w.put(static_cast<int>(d.sec_ids.size()));
    for (const auto& [tag, value] : d.sec_ids) w.put(tag).put(value);
    if (server_version >= 121) w.put(d.agg_group);
    if (server_version >= 122) w.put(d.under_symbol).put(d.under_sec_type);
    if (server_version >= 126) w.put(d.market_rule_ids);
    if (server_version >= 134) w.put(d.real_expiration_date);
    if (server_version >= 152) w.put(d.stock_type);
    if (server_version == 163) w.put_decimal(d.size_min_tick);
    if (server_version >= kVersionSizeRules) {
        w.put_decimal(d.min_size).put_decimal(d.size_increment);
        w.put_decimal(d.suggested_size_increment);
    }
    if (server_version >= kVersionFundData && d.sec_type == "FUND") {
        const FundData& f = d.fund;
        w.put(f.fund_name).put(f.fund_family).put(f.fund_type).put(f.fund_front_load);
        w.put(f.fund_back_load).put(f.fund_back_load_time_interval).put(f.fund_management_fee);
        w.put(f.fund_closed).put(f.fund_closed_for_new_investors).put(f.fund_closed_for_new_money);
        w.put(f.fund_notify_amount).put(f.fund_minimum_initial_purchase);
        w.put(f.fund_subsequent_minimum_purchase).put(f.fund_blue_sky_states);
        w.put(f.fund_blue_sky_territories).put(f.fund_distribution_policy_indicator);
        w.put(f.fund_asset_type);
    }
    if (server_version >= kVersionIneligibility) {
        w.put(static_cast<int>(d.ineligibility_reasons.size()));
        for (const auto& [id, text] : d.ineligibility_reasons) w.put(id).put(text);
    }
    return std::move(w).finish();
}

Result<std::string> encode_market_rule(const MarketRule& rule) {
    FrameWriter w("MARKET_RULE");
    w.put(static_cast<int>(InMsg::MarketRule))
        .put(rule.market_rule_id)
        .put(static_cast<int>(rule.increments.size()));
    for (const PriceIncrement& p : rule.increments)
        w.put_double(p.low_edge).put_double(p.increment);
    return std::move(w).finish();
}

Result<std::string> encode_historical_ticks_last(const HistoricalTicksLast& m) {
    FrameWriter w("HISTORICAL_TICKS_LAST");
    w.put(static_cast<int>(InMsg::HistoricalTicksLast))
        .put(m.req_id)
        .put(static_cast<int>(m.ticks.size()));
    for (const HistoricalTickLast& t : m.ticks) {
        w.put(t.time).put(t.attr_mask).put_double(t.price).put_decimal(t.size);
        w.put(t.exchange).put(t.special_conditions);
    }
    w.put(m.done);
    return std::move(w).finish();
}

Result<std::string> encode_contract_data_end(int req_id) {
    FrameWriter w("CONTRACT_DATA_END");
    w.put(static_cast<int>(InMsg::ContractDataEnd)).put(1).put(req_id);
    return std::move(w).finish();
}

Result<std::string> encode_display_group_list(int req_id, const std::vector<int>& groups) {
    std::string joined;
    for (const int g : groups) joined += (joined.empty() ? "" : "|") + std::to_string(g);
    FrameWriter w("DISPLAY_GROUP_LIST");
    w.put(static_cast<int>(InMsg::DisplayGroupList)).put(1).put(req_id).put(joined);
    return std::move(w).finish();
}

Result<std::string> encode_display_group_updated(int req_id, std::string_view contract_info) {
    FrameWriter w("DISPLAY_GROUP_UPDATED");
    w.put(static_cast<int>(InMsg::DisplayGroupUpdated)).put(1).put(req_id).put(contract_info);
    return std::move(w).finish();
}

}  // namespace tapewell::ibkr::wire
