// The server side of the wire codec against the client side: whatever one
// writes at a negotiated version, the other reads back field for field.
#include "wire_server/wire_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/wire.hpp"
#include "support/values.hpp"

namespace tapewell::ibkr::wire {
namespace {

using test_support::lit;
using test_support::must;

// The payload of a whole frame, checked through a FrameReader.
std::string payload(const std::string& frame) {
    FrameReader r;
    r.feed(frame);
    auto n = r.next();
    if (!n || !*n || r.buffered() != 0) {
        ADD_FAILURE() << "not exactly one frame";
        return {};
    }
    return std::string(**n);
}

// ---------------------------------------------------------------------------
// Hello

TEST(WireServerHello, ParsesAcrossPartialInput) {
    const std::string bytes = encode_client_hello() + "extra";
    for (std::size_t n = 0; n < bytes.size() - 5; ++n) {
        auto r = parse_client_hello(std::string_view(bytes).substr(0, n));
        ASSERT_TRUE(r.ok()) << n << ": " << r.error().text;
        EXPECT_FALSE(*r) << n;
    }
    const auto hello = must(parse_client_hello(bytes));
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->min_version, 100);
    EXPECT_EQ(hello->max_version, 200);
    EXPECT_EQ(hello->options, "");
    EXPECT_EQ(hello->consumed, bytes.size() - 5);
    EXPECT_EQ(negotiate_version(*hello, 193), 193);
    EXPECT_EQ(negotiate_version(*hello, 225), 200);
    EXPECT_EQ(negotiate_version(*hello, 99), std::nullopt);
}

TEST(WireServerHello, FormsAndErrors) {
    const auto with = [](std::string_view text) {
        std::string out("API", 4);
        const auto n = static_cast<std::uint32_t>(text.size());
        out.push_back(static_cast<char>(n >> 24));
        out.push_back(static_cast<char>((n >> 16) & 0xFF));
        out.push_back(static_cast<char>((n >> 8) & 0xFF));
        out.push_back(static_cast<char>(n & 0xFF));
        return out + std::string(text);
    };
    const auto paced = must(parse_client_hello(with("v100..200 +PACEAPI")));
    ASSERT_TRUE(paced);
    EXPECT_EQ(paced->options, "+PACEAPI");
    const auto single = must(parse_client_hello(with("v176")));
    ASSERT_TRUE(single);
    EXPECT_EQ(single->min_version, 176);
    EXPECT_EQ(single->max_version, 176);
    EXPECT_EQ(encode_client_hello(176, 176), with("v176"));

    for (std::string_view bad : {"", "100..200", "v", "v100..", "v..200", "vx..200", "v200..100",
                                 "v100..200x", "v-1..200", "v0", "V100..200"}) {
        EXPECT_FALSE(parse_client_hello(with(bad))) << bad;
    }
    EXPECT_FALSE(parse_client_hello("GET / HTTP/1.1\r\n"));
    EXPECT_FALSE(parse_client_hello("AP!"));  // refused before the fourth byte arrives
    EXPECT_FALSE(parse_client_hello(std::string("API\0\x01\0\0\0", 8)));
}

TEST(WireServerHello, ServerHelloRoundTrip) {
    const auto h = must(decode_server_hello(
        payload(must(encode_server_hello(187, "20250102 09:29:58 Central European Time")))));
    EXPECT_EQ(h.server_version, 187);
    EXPECT_EQ(h.connection_time, "20250102 09:29:58 Central European Time");
}

// ---------------------------------------------------------------------------
// Round trips at the versions TWS builds commonly negotiate

class WireRoundTrip : public ::testing::TestWithParam<int> {};

INSTANTIATE_TEST_SUITE_P(Versions, WireRoundTrip, ::testing::Values(176, 187, 193, 200));

TEST_P(WireRoundTrip, Requests) {
    const int v = GetParam();
    Contract c;
    c.symbol = "BRK B";
    c.primary_exchange = "NYSE";
    c.con_id = 72063691;

    const auto start = must(decode_start_api(payload(must(encode_start_api(7, "+cap"))), v));
    EXPECT_EQ(start.version, 2);
    EXPECT_EQ(start.client_id, 7);
    EXPECT_EQ(start.optional_capabilities, "+cap");

    const auto depth =
        must(decode_req_mkt_depth(payload(must(encode_req_mkt_depth(v, 1001, c, 20, true))), v));
    EXPECT_EQ(depth.version, 5);
    EXPECT_EQ(depth.req_id, 1001);
    EXPECT_EQ(depth.contract.con_id, 72063691);
    EXPECT_EQ(depth.contract.symbol, "BRK B");
    EXPECT_EQ(depth.contract.sec_type, "STK");
    EXPECT_EQ(depth.contract.strike, std::nullopt);
    EXPECT_EQ(depth.contract.exchange, "SMART");
    EXPECT_EQ(depth.contract.primary_exchange, "NYSE");
    EXPECT_EQ(depth.contract.currency, "USD");
    EXPECT_EQ(depth.num_rows, 20);
    EXPECT_TRUE(depth.smart_depth);
    EXPECT_EQ(depth.options, "");

    const auto cancel =
        must(decode_cancel_mkt_depth(payload(must(encode_cancel_mkt_depth(v, 1001, true))), v));
    EXPECT_EQ(cancel.req_id, 1001);
    EXPECT_TRUE(cancel.smart_depth);

    const auto tbt = must(decode_req_tick_by_tick(
        payload(must(encode_req_tick_by_tick(v, 1002, c, "BidAsk", 5, true))), v));
    EXPECT_EQ(tbt.req_id, 1002);
    EXPECT_EQ(tbt.contract.symbol, "BRK B");
    EXPECT_EQ(tbt.contract.primary_exchange, "NYSE");
    EXPECT_EQ(tbt.tick_type, "BidAsk");
    EXPECT_EQ(tbt.number_of_ticks, 5);
    EXPECT_TRUE(tbt.ignore_size);

    EXPECT_EQ(
        must(decode_cancel_tick_by_tick(payload(must(encode_cancel_tick_by_tick(1002))))).req_id,
        1002);

    const auto past = must(decode_req_historical_ticks(
        payload(must(encode_req_historical_ticks(v, 1003, c, 1'700'000'000, 1000)))));
    EXPECT_EQ(past.req_id, 1003);
    EXPECT_EQ(past.contract.symbol, "BRK B");
    EXPECT_EQ(past.start, "");
    EXPECT_EQ(past.end, "20231114-22:13:20");
    EXPECT_EQ(past.number_of_ticks, 1000);
    EXPECT_EQ(past.what_to_show, "TRADES");
    EXPECT_FALSE(past.use_rth);

    const auto details = must(
        decode_req_contract_details(payload(must(encode_req_contract_details(v, 1000, c))), v));
    EXPECT_EQ(details.version, 8);
    EXPECT_EQ(details.req_id, 1000);
    EXPECT_EQ(details.contract.con_id, 72063691);
    EXPECT_EQ(details.contract.exchange, "SMART");
    EXPECT_EQ(details.contract.primary_exchange, "NYSE");
    EXPECT_FALSE(details.include_expired);
    EXPECT_EQ(details.issuer_id, "");
}

TEST_P(WireRoundTrip, Errors) {
    const int v = GetParam();
    const ErrorMsg sent{1001, 10089, "Caf\xc3\xa9 \xf0\x9f\x98\x80 needs a subscription",
                        "{\"k\":\"\xc3\xa9\"}", 1735828200456};
    const auto frame = must(encode_error_msg(v, sent));
    EXPECT_EQ(frame.find('\xc3'), std::string::npos) << "non-ASCII must travel escaped";
    const auto got = must(decode_error(payload(frame), v));
    EXPECT_EQ(got.id, sent.id);
    EXPECT_EQ(got.code, sent.code);
    EXPECT_EQ(got.message, sent.message);
    EXPECT_EQ(got.advanced_order_reject_json, sent.advanced_order_reject_json);
    EXPECT_EQ(got.error_time_ms, v >= kVersionErrorTime ? sent.error_time_ms : 0);
}

TEST_P(WireRoundTrip, SessionMessages) {
    EXPECT_EQ(must(decode_next_valid_id(payload(must(encode_next_valid_id(4294967296))))).order_id,
              4294967296);
    EXPECT_EQ(must(decode_managed_accounts(
                       payload(must(encode_managed_accounts({"DU1234567", "DU7654321"})))))
                  .accounts,
              (std::vector<std::string>{"DU1234567", "DU7654321"}));
    EXPECT_TRUE(
        must(decode_managed_accounts(payload(must(encode_managed_accounts({}))))).accounts.empty());
    EXPECT_EQ(must(decode_contract_data_end(payload(must(encode_contract_data_end(77))))).req_id,
              77);
}

TEST_P(WireRoundTrip, Depth) {
    const int v = GetParam();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const auto& [price, size] :
         std::vector<std::pair<double, double>>{{187.25, 300},
                                                {0.1 + 0.2, 1e-4},
                                                {0, 0},
                                                {1e-7, nan},
                                                {123456.789, 2147483646},
                                                {std::numeric_limits<double>::infinity(), 1}}) {
        DepthRecord d;
        d.req_id = 1001;
        d.position = 19;
        d.market_maker = "DRCTEDGE";
        d.operation = 2;
        d.side = 0;
        d.price = price;
        d.size = size;
        d.is_smart_depth = true;
        const auto l2 =
            must(decode_market_depth_l2(payload(must(encode_market_depth_l2(v, d))), v));
        EXPECT_EQ(l2.req_id, 1001);
        EXPECT_EQ(l2.position, 19);
        EXPECT_EQ(l2.market_maker, "DRCTEDGE");
        EXPECT_EQ(l2.operation, 2);
        EXPECT_EQ(l2.side, 0);
        EXPECT_EQ(l2.price, price);
        if (std::isnan(size)) {
            EXPECT_TRUE(std::isnan(l2.size));
        } else {
            EXPECT_EQ(l2.size, size);
        }
        EXPECT_TRUE(l2.is_smart_depth);

        const auto one = must(decode_market_depth(payload(must(encode_market_depth(d))), v));
        EXPECT_EQ(one.position, 19);
        EXPECT_EQ(one.market_maker, "");
        EXPECT_EQ(one.price, price);
        EXPECT_FALSE(one.is_smart_depth);
    }
}

TEST_P(WireRoundTrip, TickByTickEveryType) {
    const int v = GetParam();
    TickByTick last;
    last.req_id = 1002;
    last.tick_type = 1;
    last.time = 1735828200;
    last.price = 187.26;
    last.size = 0.5;
    last.attr_mask = 3;
    last.exchange = "ARCA";
    last.special_conditions = "   I";
    TickByTick all = last;
    all.tick_type = 2;
    TickByTick quote;
    quote.req_id = 1002;
    quote.tick_type = 3;
    quote.time = 1735828201;
    quote.bid_price = 187.25;
    quote.ask_price = 187.27;
    quote.bid_size = 300;
    quote.ask_size = 200;
    quote.attr_mask = 2;
    TickByTick mid;
    mid.req_id = 1002;
    mid.tick_type = 4;
    mid.time = 1735828202;
    mid.mid_point = 187.26;
    TickByTick none;
    none.req_id = 1002;
    none.time = 1;
    for (const auto& t : {last, all, quote, mid, none}) {
        const auto got = must(decode_tick_by_tick(payload(must(encode_tick_by_tick(t))), v));
        EXPECT_EQ(got.req_id, t.req_id);
        EXPECT_EQ(got.tick_type, t.tick_type);
        EXPECT_EQ(got.time, t.time);
        EXPECT_EQ(got.price, t.price);
        EXPECT_EQ(got.size, t.size);
        EXPECT_EQ(got.attr_mask, t.attr_mask);
        EXPECT_EQ(got.exchange, t.exchange);
        EXPECT_EQ(got.special_conditions, t.special_conditions);
        EXPECT_EQ(got.bid_price, t.bid_price);
        EXPECT_EQ(got.ask_price, t.ask_price);
        EXPECT_EQ(got.bid_size, t.bid_size);
        EXPECT_EQ(got.ask_size, t.ask_size);
        EXPECT_EQ(got.mid_point, t.mid_point);
    }
    TickByTick bad = none;
    bad.tick_type = 5;
    EXPECT_FALSE(encode_tick_by_tick(bad));
}

FullContractDetails rich_details(std::string sec_type) {
    FullContractDetails d;
    d.req_id = 1000;
    d.symbol = "NESN";
    d.sec_type = std::move(sec_type);
    d.last_trade_date_or_contract_month = "20260320 14:30:00 Europe/Zurich";
    d.last_trade_date = "20260320";
    d.strike = 12.5;
    d.exchange = "SMART";
    d.currency = "CHF";
    d.local_symbol = "NESN";
    d.market_name = "NESN";
    d.trading_class = "NESN";
    d.con_id = 38826919;
    d.min_tick = 1e-4;
    d.md_size_multiplier = 100;
    d.order_types = "LMT,MKT";
    d.valid_exchanges = "SMART,EBS";
    d.long_name = "NESTL\xc3\x89 SA \xe2\x80\x93 Reg";
    d.primary_exchange = "EBS";
    d.industry = "Consumer, Non-cyclical";
    d.category = "Food";
    d.subcategory = "Food-Misc/Diversified";
    d.time_zone_id = "MET";
    d.ev_multiplier = 2.5;
    d.sec_ids = {{"ISIN", "CH0038863350"}, {"FIGI", "BBG000BNP2B2"}};
    d.agg_group = 4;
    d.under_symbol = "NESN";
    d.under_sec_type = "IND";
    d.market_rule_ids = "26,26";
    d.real_expiration_date = "20260320";
    d.stock_type = "COMMON";
    d.size_min_tick = 0.01;
    d.min_size = 1;
    d.size_increment = std::numeric_limits<double>::quiet_NaN();
    d.suggested_size_increment = 100;
    d.fund.fund_name = "Fund";
    d.fund.fund_closed = true;
    d.fund.fund_asset_type = "EQ";
    d.ineligibility_reasons = {{"1", "Not available"}, {"2", "Restricted"}};
    return d;
}

void expect_contract(const ContractDetails& got, const FullContractDetails& sent, int v) {
    EXPECT_EQ(got.req_id, sent.req_id);
    EXPECT_EQ(got.symbol, sent.symbol);
    EXPECT_EQ(got.sec_type, sent.sec_type);
    EXPECT_EQ(got.exchange, sent.exchange);
    EXPECT_EQ(got.currency, sent.currency);
    EXPECT_EQ(got.local_symbol, sent.local_symbol);
    EXPECT_EQ(got.market_name, sent.market_name);
    EXPECT_EQ(got.trading_class, sent.trading_class);
    EXPECT_EQ(got.con_id, sent.con_id);
    EXPECT_EQ(got.min_tick, sent.min_tick);
    EXPECT_EQ(got.long_name, sent.long_name);
    EXPECT_EQ(got.primary_exchange, sent.primary_exchange);
    EXPECT_EQ(got.industry, sent.industry);
    EXPECT_EQ(got.category, sent.category);
    EXPECT_EQ(got.subcategory, sent.subcategory);
    EXPECT_EQ(got.time_zone_id, sent.time_zone_id);
    EXPECT_EQ(got.stock_type, v >= 152 ? sent.stock_type : "");
    if (v >= kVersionSizeRules) {
        EXPECT_EQ(got.min_size, sent.min_size);
        EXPECT_TRUE(std::isnan(got.size_increment));
        EXPECT_EQ(got.suggested_size_increment, sent.suggested_size_increment);
    }
}

TEST_P(WireRoundTrip, ContractData) {
    const int v = GetParam();
    for (const char* sec_type : {"STK", "FUND"}) {
        const auto sent = rich_details(sec_type);
        const auto frame = must(encode_contract_data(v, sent));
        expect_contract(must(decode_contract_data(payload(frame), v)), sent, v);
    }
}

// Every layout gate of CONTRACT_DATA, including the ones below the lowest
// version the client accepts: each shifts the fields after it, so a wrong
// gate shows up in the size rules and the stock type at the end.
TEST(WireContractDataGates, EveryLayoutReadsBack) {
    for (int v : {100, 110, 121, 122, 126, 134, 152, 153, 163, 164, 178, 179, 181, 182, 185, 186}) {
        for (const char* sec_type : {"STK", "FUND"}) {
            const auto sent = rich_details(sec_type);
            const auto frame = must(encode_contract_data(v, sent));
            expect_contract(must(decode_contract_data(payload(frame), v)), sent, v);
        }
    }
}

TEST(WireContractDataGates, FieldCountsPerVersion) {
    const auto count = [](int v, const char* sec_type) {
        const std::string p = payload(must(encode_contract_data(v, rich_details(sec_type))));
        return static_cast<int>(std::count(p.begin(), p.end(), '\0'));
    };
    // The worked AAPL frame at 200 has 44 fields with one secId and no
    // ineligibility reasons; this one has two of each.
    EXPECT_EQ(count(200, "STK"), 44 + 2 + 4);
    EXPECT_EQ(count(200, "FUND"), 44 + 2 + 4 + 17);
    EXPECT_EQ(count(178, "FUND"), count(178, "STK"));  // the fund block starts at 179
    EXPECT_EQ(count(182, "STK"), count(181, "STK") + 1);
    EXPECT_EQ(count(186, "STK"), count(185, "STK") + 5);
    // 164 drops the version field, mdSizeMultiplier and sizeMinTick and adds
    // three size rules.
    EXPECT_EQ(count(164, "STK"), count(163, "STK"));
    EXPECT_EQ(count(163, "STK"), count(162, "STK") + 1);
}

// ---------------------------------------------------------------------------
// Request decoding and dispatch

TEST(WireServerRequests, DispatchByMessageId) {
    Contract c;
    c.symbol = "AAPL";
    const auto decoded = [](const Result<std::string>& frame) {
        return must(decode_client_request(payload(must(Result<std::string>(frame))), 200));
    };
    EXPECT_TRUE(std::holds_alternative<StartApiRequest>(decoded(encode_start_api(1))));
    EXPECT_TRUE(
        std::holds_alternative<MktDepthRequest>(decoded(encode_req_mkt_depth(200, 1, c, 5, true))));
    EXPECT_TRUE(std::holds_alternative<CancelMktDepthRequest>(
        decoded(encode_cancel_mkt_depth(200, 1, true))));
    EXPECT_TRUE(std::holds_alternative<TickByTickRequest>(
        decoded(encode_req_tick_by_tick(200, 1, c, "AllLast", 0, false))));
    EXPECT_TRUE(
        std::holds_alternative<CancelTickByTickRequest>(decoded(encode_cancel_tick_by_tick(1))));
    EXPECT_TRUE(std::holds_alternative<ContractDetailsRequest>(
        decoded(encode_req_contract_details(200, 1, c))));
    const auto other = must(decode_client_request(lit("49\0"
                                                      "1\0"),
                                                  200));
    ASSERT_TRUE(std::holds_alternative<UnknownRequest>(other));
    EXPECT_EQ(std::get<UnknownRequest>(other).msg_id, 49);

    EXPECT_FALSE(decode_client_request(lit("-x\0"), 200));
    EXPECT_FALSE(decode_client_request(lit("10\0"
                                           "5\0"),
                                       200));
    EXPECT_FALSE(decode_client_request({}, 200));
}

TEST(WireServerRequests, GatesBelowTheUsualVersions) {
    Contract c;
    c.symbol = "AAPL";
    for (int v : {100, 139, 140, 145, 146, 148, 149, 175}) {
        const auto depth =
            decode_req_mkt_depth(payload(must(encode_req_mkt_depth(v, 9, c, 7, v >= 146))), v);
        ASSERT_TRUE(depth) << v << ": " << depth.error().text;
        EXPECT_EQ(depth->num_rows, 7) << v;
        EXPECT_EQ(depth->smart_depth, v >= 146) << v;
        const auto details =
            decode_req_contract_details(payload(must(encode_req_contract_details(v, 9, c))), v);
        ASSERT_TRUE(details) << v;
        EXPECT_EQ(details->contract.currency, "USD");
        if (v >= 137) {
            const auto tbt = decode_req_tick_by_tick(
                payload(must(encode_req_tick_by_tick(v, 9, c, "Last", 0, false))), v);
            ASSERT_TRUE(tbt) << v;
            EXPECT_EQ(tbt->tick_type, "Last");
        }
    }
    // A request with a field too few for the version is refused, naming it.
    const auto at175 = payload(must(encode_req_contract_details(175, 9, c)));
    const auto err = decode_req_contract_details(at175, 176);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().text,
              "REQ_CONTRACT_DATA field 19 (issuerId): missing (the message "
              "ends after 18 fields)");
}

TEST(WireServerRequests, StrikeAndOptionsAsSent) {
    const std::string p =
        lit("10\0"
            "5\0"
            "3\0"
            "0\0"
            "ES\0"
            "FUT\0"
            "202603\0"
            "0.0\0"
            "\0"
            "50\0"
            "CME\0"
            "\0"
            "USD\0"
            "ESH6\0"
            "ES\0"
            "10\0"
            "0\0"
            "a=1;b=2;\0");
    const auto r = must(decode_req_mkt_depth(p, 200));
    EXPECT_EQ(r.contract.strike, 0.0);
    EXPECT_EQ(r.contract.last_trade_date_or_contract_month, "202603");
    EXPECT_EQ(r.contract.multiplier, "50");
    EXPECT_EQ(r.contract.local_symbol, "ESH6");
    EXPECT_EQ(r.contract.trading_class, "ES");
    EXPECT_EQ(r.options, "a=1;b=2;");
}

}  // namespace
}  // namespace tapewell::ibkr::wire
