// The wire codec against the worked frames of the protocol notes, byte for
// byte, and against everything a broken or hostile peer can send.
#include "core/wire.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/values.hpp"
#include "wire_server/wire_server.hpp"

namespace tapewell::ibkr::wire {
namespace {

using test_support::lit;
using test_support::must;

// ---------------------------------------------------------------------------
// Fixture helpers, independent of the codec under test.

std::string from_hex(std::string_view hex) {
    std::string out;
    int nibble = -1;
    for (char c : hex) {
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        if (v < 0) continue;
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(static_cast<char>(nibble * 16 + v));
            nibble = -1;
        }
    }
    return out;
}

// A frame built by hand: big-endian length, every field followed by a NUL.
std::string frame_of(const std::vector<std::string>& fields) {
    std::string payload;
    for (const auto& f : fields) {
        payload += f;
        payload.push_back('\0');
    }
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::string out;
    out.push_back(static_cast<char>(n >> 24));
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    out.push_back(static_cast<char>((n >> 8) & 0xFF));
    out.push_back(static_cast<char>(n & 0xFF));
    return out + payload;
}

std::string_view payload_of(const std::string& frame) {
    return std::string_view(frame).substr(4);
}

template <class T>
std::string error_of(const Result<T>& r) {
    if (r) return "(no error)";
    return r.error().text;
}

Contract aapl() {
    Contract c;
    c.symbol = "AAPL";
    return c;
}

// The worked frames (negotiated version 200).
const std::string kHello = from_hex("41 50 49 00 00 00 00 09 76 31 30 30 2e 2e 32 30 30");
const std::string kStartApi = from_hex("00 00 00 08 37 31 00 32 00 37 00 00");
const std::string kReqMktDepth = from_hex(
    "00 00 00 2c 31 30 00 35 00 31 30 30 31 00 30 00"
    "41 41 50 4c 00 53 54 4b 00 00 00 00 00 53 4d 41"
    "52 54 00 00 55 53 44 00 00 00 32 30 00 31 00 00");
const std::string kCancelMktDepth = from_hex("00 00 00 0c 31 31 00 31 00 31 30 30 31 00 31 00");
const std::string kReqTickByTick = from_hex(
    "00 00 00 30 39 37 00 31 30 30 32 00 30 00 41 41"
    "50 4c 00 53 54 4b 00 00 00 00 00 53 4d 41 52 54"
    "00 00 55 53 44 00 00 00 41 6c 6c 4c 61 73 74 00"
    "30 00 30 00");
const std::string kCancelTickByTick = from_hex("00 00 00 08 39 38 00 31 30 30 32 00");
const std::string kReqContractDetails = from_hex(
    "00 00 00 2a 39 00 38 00 31 30 30 30 00 30 00 41"
    "41 50 4c 00 53 54 4b 00 00 00 00 00 53 4d 41 52"
    "54 00 00 55 53 44 00 00 00 30 00 00 00 00");

const std::string kServerHello = frame_of({"200", "20250102 09:29:58 US/Eastern"});
const std::string kManagedAccts = frame_of({"15", "1", "DU1234567"});
const std::string kNextValidId = frame_of({"9", "1", "1"});
const std::string kErr2104 =
    frame_of({"4", "-1", "2104", "Market data farm connection is OK:usfarm", "", "1735828198123"});
const std::string kErr326 = frame_of(
    {"4", "-1", "326",
     "Unable to connect as the client id is already in use. Retry with a unique client id.", "",
     "1735828198001"});
const std::string kErr200 =
    frame_of({"4", "1000", "200", "No security definition has been found for the request", "",
              "1735828200789"});
const std::string kErr2152 =
    frame_of({"4", "1001", "2152",
              "Exchanges - Depth: IEX; Top: BYX; Need additional market data permissions - Depth: "
              "NASDAQ; NYSE; ",
              "", "1735828200456"});
const std::string kDepthL2 = from_hex(
    "00 00 00 22 31 33 00 31 00 31 30 30 31 00 30 00"
    "4e 53 44 51 00 30 00 31 00 31 38 37 2e 32 35 00"
    "33 30 30 00 31 00");
const std::string kDepth = from_hex(
    "00 00 00 1b 31 32 00 31 00 31 30 30 31 00 30 00 31 00 31 00 31 38 37 2e 32 36 00 31 30 30 "
    "00");
const std::string kAllLast = from_hex(
    "00 00 00 28 39 39 00 31 30 30 32 00 32 00 31 37"
    "33 35 38 32 38 32 30 30 00 31 38 37 2e 32 36 00"
    "31 30 30 00 30 00 4e 59 53 45 00 00");
const std::string kAllLastUnreported =
    frame_of({"99", "1002", "2", "1735828201", "187.27", "5", "2", "NYSE", "I"});
const std::string kBidAsk =
    frame_of({"99", "1002", "3", "1735828202", "187.25", "187.27", "300", "200", "0"});
const std::string kMidPoint = frame_of({"99", "1002", "4", "1735828203", "187.26"});
const std::string kContractData =
    frame_of({"10",
              "1000",
              "AAPL",
              "STK",
              "",
              "",
              "0",
              "",
              "SMART",
              "USD",
              "AAPL",
              "NMS",
              "NMS",
              "265598",
              "0.01",
              "",
              "ACTIVETIM,AD,LMT,MKT",
              "SMART,AMEX,NYSE,ARCA,NASDAQ,IEX",
              "1",
              "0",
              "APPLE INC",
              "NASDAQ",
              "",
              "Technology",
              "Computers",
              "Computers",
              "US/Eastern",
              "20250102:0400-20250102:2000;20250103:0400-20250103:2000",
              "20250102:0930-20250102:1600;20250103:0930-20250103:1600",
              "",
              "",
              "1",
              "ISIN",
              "US0378331005",
              "1",
              "",
              "",
              "26,26,26",
              "",
              "COMMON",
              "0.0001",
              "0.0001",
              "100",
              "0"});
const std::string kContractDataEnd = from_hex("00 00 00 0a 35 32 00 31 00 31 30 30 30 00");
// CURRENT_TIME: 49, version 1, 1700000000 (the answer to the client's probe).
const std::string kCurrentTime =
    from_hex("00 00 00 10 34 39 00 31 00 31 37 30 30 30 30 30 30 30 30 00");

// Every frame TWS sends in the worked examples, in a plausible order.
const std::vector<std::string>& incoming_fixtures() {
    static const std::vector<std::string> all{
        kServerHello, kManagedAccts, kNextValidId, kErr2104, kContractData, kContractDataEnd,
        kErr200,      kErr2152,      kDepthL2,     kDepth,   kAllLast,      kAllLastUnreported,
        kBidAsk,      kMidPoint,     kErr326};
    return all;
}

TEST(WireFixtures, HandBuiltFramesHaveTheDocumentedSizes) {
    EXPECT_EQ(kServerHello.size(), 37u);
    EXPECT_EQ(kManagedAccts.size(), 19u);
    EXPECT_EQ(kNextValidId.size(), 10u);
    EXPECT_EQ(kErr2104.size(), 70u);
    EXPECT_EQ(kErr326.size(), 113u);
    EXPECT_EQ(kErr200.size(), 84u);
    EXPECT_EQ(kErr2152.size(), 129u);
    EXPECT_EQ(kContractData.size(), 4u + 350u);
    EXPECT_EQ(kContractData.substr(0, 4), from_hex("00 00 01 5e"));
    EXPECT_EQ(kReqMktDepth.size(), 48u);
    EXPECT_EQ(kReqTickByTick.size(), 52u);
    EXPECT_EQ(kReqContractDetails.size(), 46u);
    EXPECT_EQ(kDepthL2.size(), 38u);
    EXPECT_EQ(kDepth.size(), 31u);
    EXPECT_EQ(kAllLast.size(), 44u);
}

// ---------------------------------------------------------------------------
// Encoders produce the worked frames exactly

TEST(WireEncode, ClientRequestsMatchTheWorkedFrames) {
    EXPECT_EQ(encode_client_hello(), kHello);
    EXPECT_EQ(must(encode_start_api(7)), kStartApi);
    EXPECT_EQ(must(encode_req_mkt_depth(200, 1001, aapl(), 20, true)), kReqMktDepth);
    EXPECT_EQ(must(encode_cancel_mkt_depth(200, 1001, true)), kCancelMktDepth);
    EXPECT_EQ(must(encode_req_tick_by_tick(200, 1002, aapl(), "AllLast", 0, false)),
              kReqTickByTick);
    EXPECT_EQ(must(encode_cancel_tick_by_tick(1002)), kCancelTickByTick);
    EXPECT_EQ(must(encode_req_contract_details(200, 1000, aapl())), kReqContractDetails);
}

TEST(WireEncode, ServerMessagesMatchTheWorkedFrames) {
    EXPECT_EQ(must(encode_server_hello(200, "20250102 09:29:58 US/Eastern")), kServerHello);
    EXPECT_EQ(must(encode_managed_accounts({"DU1234567"})), kManagedAccts);
    EXPECT_EQ(must(encode_next_valid_id(1)), kNextValidId);
    EXPECT_EQ(
        must(encode_error_msg(200, ErrorMsg{-1, 2104, "Market data farm connection is OK:usfarm",
                                            "", 1735828198123})),
        kErr2104);
    EXPECT_EQ(must(encode_error_msg(200, ErrorMsg{1000, 200,
                                                  "No security definition has been found for "
                                                  "the request",
                                                  "", 1735828200789})),
              kErr200);

    DepthRecord l2;
    l2.req_id = 1001;
    l2.market_maker = "NSDQ";
    l2.side = 1;
    l2.price = 187.25;
    l2.size = 300;
    l2.is_smart_depth = true;
    EXPECT_EQ(must(encode_market_depth_l2(200, l2)), kDepthL2);

    DepthRecord d;
    d.req_id = 1001;
    d.operation = 1;
    d.side = 1;
    d.price = 187.26;
    d.size = 100;
    EXPECT_EQ(must(encode_market_depth(d)), kDepth);

    TickByTick t;
    t.req_id = 1002;
    t.tick_type = 2;
    t.time = 1735828200;
    t.price = 187.26;
    t.size = 100;
    t.exchange = "NYSE";
    EXPECT_EQ(must(encode_tick_by_tick(t)), kAllLast);

    TickByTick q;
    q.req_id = 1002;
    q.tick_type = 3;
    q.time = 1735828202;
    q.bid_price = 187.25;
    q.ask_price = 187.27;
    q.bid_size = 300;
    q.ask_size = 200;
    EXPECT_EQ(must(encode_tick_by_tick(q)), kBidAsk);

    TickByTick m;
    m.req_id = 1002;
    m.tick_type = 4;
    m.time = 1735828203;
    m.mid_point = 187.26;
    EXPECT_EQ(must(encode_tick_by_tick(m)), kMidPoint);

    EXPECT_EQ(must(encode_contract_data_end(1000)), kContractDataEnd);
}

FullContractDetails aapl_details() {
    FullContractDetails d;
    d.req_id = 1000;
    d.symbol = "AAPL";
    d.sec_type = "STK";
    d.exchange = "SMART";
    d.currency = "USD";
    d.local_symbol = "AAPL";
    d.market_name = "NMS";
    d.trading_class = "NMS";
    d.con_id = 265598;
    d.min_tick = 0.01;
    d.order_types = "ACTIVETIM,AD,LMT,MKT";
    d.valid_exchanges = "SMART,AMEX,NYSE,ARCA,NASDAQ,IEX";
    d.price_magnifier = 1;
    d.long_name = "APPLE INC";
    d.primary_exchange = "NASDAQ";
    d.industry = "Technology";
    d.category = "Computers";
    d.subcategory = "Computers";
    d.time_zone_id = "US/Eastern";
    d.trading_hours = "20250102:0400-20250102:2000;20250103:0400-20250103:2000";
    d.liquid_hours = "20250102:0930-20250102:1600;20250103:0930-20250103:1600";
    d.sec_ids = {{"ISIN", "US0378331005"}};
    d.agg_group = 1;
    d.market_rule_ids = "26,26,26";
    d.stock_type = "COMMON";
    d.min_size = 0.0001;
    d.size_increment = 0.0001;
    d.suggested_size_increment = 100;
    return d;
}

TEST(WireEncode, ContractDataMatchesTheWorkedFrame) {
    EXPECT_EQ(must(encode_contract_data(200, aapl_details())), kContractData);
}

TEST(WireEncode, ErrorBefore194HasTheVersionFieldAndNoTime) {
    const ErrorMsg m{-1, 2104, "Market data farm connection is OK:usfarm", "", 1735828198123};
    EXPECT_EQ(must(encode_error_msg(193, m)),
              frame_of({"4", "2", "-1", "2104", "Market data farm connection is OK:usfarm", ""}));
    EXPECT_EQ(must(encode_error_msg(165, m)),
              frame_of({"4", "2", "-1", "2104", "Market data farm connection is OK:usfarm"}));
}

// ---------------------------------------------------------------------------
// Decoders read the worked frames

TEST(WireDecode, SessionStartFrames) {
    const auto hello = must(decode_server_hello(payload_of(kServerHello)));
    EXPECT_EQ(hello.server_version, 200);
    EXPECT_EQ(hello.connection_time, "20250102 09:29:58 US/Eastern");

    EXPECT_EQ(must(decode_managed_accounts(payload_of(kManagedAccts))).accounts,
              std::vector<std::string>{"DU1234567"});
    EXPECT_EQ(must(decode_next_valid_id(payload_of(kNextValidId))).order_id, 1);

    const auto e = must(decode_error(payload_of(kErr2104), 200));
    EXPECT_EQ(e.id, -1);
    EXPECT_EQ(e.code, 2104);
    EXPECT_EQ(e.message, "Market data farm connection is OK:usfarm");
    EXPECT_EQ(e.advanced_order_reject_json, "");
    EXPECT_EQ(e.error_time_ms, 1735828198123);

    const auto refused = must(decode_error(payload_of(kErr326), 200));
    EXPECT_EQ(refused.code, 326);
    EXPECT_NE(refused.message.find("already in use"), std::string::npos);

    const auto perm = must(decode_error(payload_of(kErr2152), 200));
    EXPECT_EQ(perm.id, 1001);
    EXPECT_EQ(perm.message.back(), ' ');
    EXPECT_EQ(perm.error_time_ms, 1735828200456);
}

TEST(WireDecode, ErrorBefore194) {
    const auto at193 = frame_of({"4", "2", "9000", "2152", "Exchanges - Depth: IEX", "{}"});
    const auto e = must(decode_error(payload_of(at193), 193));
    EXPECT_EQ(e.id, 9000);
    EXPECT_EQ(e.code, 2152);
    EXPECT_EQ(e.message, "Exchanges - Depth: IEX");
    EXPECT_EQ(e.advanced_order_reject_json, "{}");
    EXPECT_EQ(e.error_time_ms, 0);

    // Below 166 there is no advancedOrderRejectJson: the frame ends after the text.
    const auto at165 = frame_of({"4", "2", "-1", "2107", "HMDS data farm is inactive"});
    const auto old = must(decode_error(payload_of(at165), 165));
    EXPECT_EQ(old.code, 2107);
    EXPECT_EQ(old.message, "HMDS data farm is inactive");
    // The same frame read with the 166 layout lacks a field.
    EXPECT_FALSE(decode_error(payload_of(at165), 166));
}

TEST(WireDecode, DepthFrames) {
    const auto l2 = must(decode_market_depth_l2(payload_of(kDepthL2), 200));
    EXPECT_EQ(l2.req_id, 1001);
    EXPECT_EQ(l2.position, 0);
    EXPECT_EQ(l2.market_maker, "NSDQ");
    EXPECT_EQ(l2.operation, 0);
    EXPECT_EQ(l2.side, 1);
    EXPECT_EQ(l2.price, 187.25);
    EXPECT_EQ(l2.size, 300);
    EXPECT_TRUE(l2.is_smart_depth);
    EXPECT_TRUE(must(decode_market_depth_l2(payload_of(kDepthL2), 146)).is_smart_depth);

    const auto d = must(decode_market_depth(payload_of(kDepth), 200));
    EXPECT_EQ(d.req_id, 1001);
    EXPECT_EQ(d.operation, 1);
    EXPECT_EQ(d.side, 1);
    EXPECT_EQ(d.price, 187.26);
    EXPECT_EQ(d.size, 100);
    EXPECT_EQ(d.market_maker, "");

    // Before 146 the L2 frame has no isSmartDepth.
    const auto old = frame_of({
        "13",
        "1",
        "9000",
        "2",
        "ARCA",
        "2",
        "0",
        "235.9",
        "",
    });
    const auto o = must(decode_market_depth_l2(payload_of(old), 145));
    EXPECT_EQ(o.position, 2);
    EXPECT_EQ(o.operation, 2);
    EXPECT_TRUE(std::isnan(o.size));
    EXPECT_FALSE(o.is_smart_depth);
}

// The depth stream's reader decodes in place: the same values as the
// decoder, another message handed on, a malformed row the decoder's Error.
TEST(WireDecode, DepthInPlaceMatchesTheDecoder) {
    const auto l2 = [](std::vector<std::string> fields) {
        fields.insert(fields.begin(), "13");
        return std::string(payload_of(frame_of(fields)));
    };
    const std::vector<std::pair<std::string, int>> rows{
        {std::string(payload_of(kDepthL2)), 200},
        {l2({"1", "9000", "2", "ARCA", "2", "0", "235.9", "2147483647", "0"}), 200},  // unset size
        {l2({"1", "", "-3", "", "", "", "1.0E-4", "", ""}), 200},  // empty fields, exponent
        {l2({"1", "1", "0", std::string(300, 'M'), "0", "1", "Infinity", "1", "7"}), 200},
        {l2({"1", "0000000000000000001", "0", "X", "0", "1", "1234567890.123456", "1", "1"}), 200},
        {l2({"1", "9000", "2", "ARCA", "2", "0", "235.9", "100"}), 145},  // no isSmartDepth
        {lit("013\0"
             "1\0"
             "1\0"
             "0\0"
             "X\0"
             "0\0"
             "1\0"
             "1\0"
             "1\0"
             "1\0"),
         200},
    };
    for (const auto& [payload, version] : rows) {
        DepthRecordView v;
        v.is_smart_depth = true;  // a reused view: every field is written
        const auto read = decode_market_depth_l2_in_place(payload, version, v);
        const auto d = must(decode_market_depth_l2(payload, version));
        ASSERT_TRUE(read.ok() && *read) << quote_value(payload);
        EXPECT_EQ(v.req_id, d.req_id);
        EXPECT_EQ(v.position, d.position);
        // A cut name is the view's bytes and the mark.
        EXPECT_EQ(std::string(v.market_maker) + std::string(v.market_maker_cut ? kCutMark : ""),
                  d.market_maker);
        EXPECT_EQ(v.market_maker_cut, d.texts_cut == 1);
        EXPECT_EQ(v.operation, d.operation);
        EXPECT_EQ(v.side, d.side);
        EXPECT_EQ(v.price, d.price);
        EXPECT_TRUE(v.size == d.size || (std::isnan(v.size) && std::isnan(d.size)));
        EXPECT_EQ(v.is_smart_depth, d.is_smart_depth);
        EXPECT_EQ(v.payload_end, payload.data() + payload.size());
    }

    // Another message, or no readable id: handed on with nothing read.
    for (const std::string& other :
         {std::string(payload_of(kDepth)), std::string(payload_of(kAllLast)), lit("13"), lit("x\0"),
          std::string()}) {
        DepthRecordView v;
        const auto read = decode_market_depth_l2_in_place(other, 200, v);
        ASSERT_TRUE(read.ok()) << quote_value(other);
        EXPECT_FALSE(*read) << quote_value(other);
    }

    // A malformed row: the decoder's Error.
    for (const std::string& bad : {l2({"1", "1", "0", "X", "0", "1", "1.2.3", "1", "1"}),
                                   l2({"1", "2147483648", "0", "X", "0", "1", "1", "1", "1"}),
                                   l2({"1", "1", "0", "X", "0", "1", "1", "1"})}) {
        DepthRecordView v;
        const auto read = decode_market_depth_l2_in_place(bad, 200, v);
        ASSERT_FALSE(read.ok()) << quote_value(bad);
        EXPECT_EQ(read.error().text, error_of(decode_market_depth_l2(bad, 200)));
    }
}

TEST(WireDecode, TickByTickFrames) {
    const auto t = must(decode_tick_by_tick(payload_of(kAllLast), 200));
    EXPECT_EQ(t.req_id, 1002);
    EXPECT_EQ(t.tick_type, 2);
    EXPECT_TRUE(t.is_trade());
    EXPECT_EQ(t.time, 1735828200);
    EXPECT_EQ(t.price, 187.26);
    EXPECT_EQ(t.size, 100);
    EXPECT_EQ(t.attr_mask, 0);
    EXPECT_EQ(t.exchange, "NYSE");
    EXPECT_EQ(t.special_conditions, "");

    const auto u = must(decode_tick_by_tick(payload_of(kAllLastUnreported), 200));
    EXPECT_EQ(u.price, 187.27);
    EXPECT_EQ(u.size, 5);
    EXPECT_EQ(u.attr_mask, 2);
    EXPECT_EQ(u.special_conditions, "I");

    const auto q = must(decode_tick_by_tick(payload_of(kBidAsk), 200));
    EXPECT_FALSE(q.is_trade());
    EXPECT_EQ(q.bid_price, 187.25);
    EXPECT_EQ(q.ask_price, 187.27);
    EXPECT_EQ(q.bid_size, 300);
    EXPECT_EQ(q.ask_size, 200);

    const auto m = must(decode_tick_by_tick(payload_of(kMidPoint), 200));
    EXPECT_EQ(m.tick_type, 4);
    EXPECT_EQ(m.time, 1735828203);
    EXPECT_EQ(m.mid_point, 187.26);

    const auto none = must(decode_tick_by_tick(payload_of(frame_of({"99", "5", "0", "7"})), 200));
    EXPECT_EQ(none.tick_type, 0);
    EXPECT_EQ(none.time, 7);
}

TEST(WireDecode, ContractDataFrames) {
    const auto d = must(decode_contract_data(payload_of(kContractData), 200));
    EXPECT_EQ(d.req_id, 1000);
    EXPECT_EQ(d.symbol, "AAPL");
    EXPECT_EQ(d.sec_type, "STK");
    EXPECT_EQ(d.exchange, "SMART");
    EXPECT_EQ(d.currency, "USD");
    EXPECT_EQ(d.local_symbol, "AAPL");
    EXPECT_EQ(d.market_name, "NMS");
    EXPECT_EQ(d.trading_class, "NMS");
    EXPECT_EQ(d.con_id, 265598);
    EXPECT_EQ(d.min_tick, 0.01);
    EXPECT_EQ(d.long_name, "APPLE INC");
    EXPECT_EQ(d.primary_exchange, "NASDAQ");
    EXPECT_EQ(d.industry, "Technology");
    EXPECT_EQ(d.category, "Computers");
    EXPECT_EQ(d.subcategory, "Computers");
    EXPECT_EQ(d.time_zone_id, "US/Eastern");
    EXPECT_EQ(d.stock_type, "COMMON");
    EXPECT_EQ(d.min_size, 0.0001);
    EXPECT_EQ(d.size_increment, 0.0001);
    EXPECT_EQ(d.suggested_size_increment, 100);
    EXPECT_EQ(d.valid_exchanges, "SMART,AMEX,NYSE,ARCA,NASDAQ,IEX");
    EXPECT_EQ(d.market_rule_ids, "26,26,26");
    EXPECT_EQ(market_rule_for(d, "SMART"), 26);

    EXPECT_EQ(must(decode_contract_data_end(payload_of(kContractDataEnd))).req_id, 1000);
    EXPECT_EQ(must(decode_current_time(payload_of(kCurrentTime))).time, 1700000000);
    EXPECT_EQ(must(encode_req_current_time()), from_hex("00 00 00 05 34 39 00 31 00"));

    const auto e = must(decode_error(payload_of(kErr200), 200));
    EXPECT_EQ(e.id, 1000);
    EXPECT_EQ(e.code, 200);
}

// REQ_HISTORICAL_TICKS of TRADES, field for field as the reference lists
// them, the end in TWS's UTC form; refused below server version 130.
TEST(WireEncode, HistoricalTicksRequest) {
    Contract c;
    c.symbol = "AAPL";
    const std::string frame = must(encode_req_historical_ticks(176, 7, c, 1'767'225'599, 1000));
    EXPECT_EQ(frame, frame_of({"96",
                               "7",
                               "0",
                               "AAPL",
                               "STK",
                               "",
                               "",
                               "",
                               "",
                               "SMART",
                               "",
                               "USD",
                               "",
                               "",
                               "0",
                               "",
                               "20251231-23:59:59",
                               "1000",
                               "TRADES",
                               "0",
                               "0",
                               ""}));
    EXPECT_FALSE(encode_req_historical_ticks(129, 7, c, 0, 1000).ok());
    const struct {
        std::int64_t unix_s;
        const char* text;
    } times[] = {{0, "19700101-00:00:00"},
                 {951'782'400, "20000229-00:00:00"},
                 {4'102'444'799, "20991231-23:59:59"}};
    for (const auto& t : times) EXPECT_EQ(utc_date_time(t.unix_s), t.text);
}

// The market rule listed for an exchange: its place in validExchanges is its
// place in marketRuleIds; a missing, empty or non-numeric id is none.
TEST(WireDecode, MarketRuleOfAnExchangeAndTheRuleItself) {
    ContractDetails d;
    d.valid_exchanges = "SMART,AMEX,NYSE,ISLAND";
    d.market_rule_ids = "239,26,x,";
    const struct {
        const char* exchange;
        std::optional<int> rule;
    } cases[] = {{"SMART", 239},           {"AMEX", 26},           {"NYSE", std::nullopt},
                 {"ISLAND", std::nullopt}, {"ARCA", std::nullopt}, {"SMAR", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(market_rule_for(d, c.exchange), c.rule) << c.exchange;
    d.market_rule_ids = "0";
    EXPECT_EQ(market_rule_for(d, "SMART"), std::nullopt);
    d.market_rule_ids = "";  // below server version 126
    EXPECT_EQ(market_rule_for(d, "SMART"), std::nullopt);

    EXPECT_EQ(must(encode_req_market_rule(126, 239)), frame_of({"91", "239"}));
    EXPECT_FALSE(encode_req_market_rule(125, 239).ok());

    const auto rule = must(
        decode_market_rule(payload_of(frame_of({"93", "239", "2", "0", "0.0001", "1", "0.01"}))));
    EXPECT_EQ(rule.market_rule_id, 239);
    EXPECT_EQ(rule.increments, (std::vector<PriceIncrement>{{0, 0.0001}, {1, 0.01}}));
    const std::vector<std::string> bad[] = {
        {"93", "239", "2", "0", "0.0001"},  // cut short
        {"93", "239", "-1"},
        {"93", "239", "65"},
        {"93", "239", "1", "zero", "0.01"},
    };
    for (const auto& fields : bad) {
        EXPECT_FALSE(decode_market_rule(payload_of(frame_of(fields))).ok()) << fields[2];
    }
}

// The back-fill of a tick-by-tick request: the mask before the price, then
// `done`; the simulator's encoding reads back value for value.
TEST(WireDecode, HistoricalTicksLastAndItsEncoding) {
    const auto f = frame_of({"98", "1002", "2", "1700000000", "0", "187.25", "100", "NSDQ", "",
                             "1700000001", "2", "187.26", "300", "ARCA", "I", "1"});
    const auto m = must(decode_historical_ticks_last(payload_of(f)));
    EXPECT_EQ(m.req_id, 1002);
    EXPECT_TRUE(m.done);
    ASSERT_EQ(m.ticks.size(), 2u);
    EXPECT_EQ(m.ticks[0], (HistoricalTickLast{1700000000, 0, 187.25, 100, "NSDQ", ""}));
    EXPECT_EQ(m.ticks[1], (HistoricalTickLast{1700000001, 2, 187.26, 300, "ARCA", "I"}));
    EXPECT_EQ(must(encode_historical_ticks_last(m)), f);

    const std::vector<std::string> bad[] = {
        {"98", "1002", "1", "1700000000", "0", "187.25"},  // cut short
        {"98", "1002", "-1", "1"},
        {"98", "1002", "10001", "1"},
        {"98", "1002", "1", "1700000000", "0", "high", "100", "NSDQ", "", "1"},
        {"98", "1002", "0"},  // no done
    };
    for (const auto& fields : bad) {
        EXPECT_FALSE(decode_historical_ticks_last(payload_of(frame_of(fields))).ok())
            << fields.size();
    }
}

TEST(WireDecode, ContractDataAsRecordedAt173) {
    // The v173 layout: no lastTradeDate, no ineligibility count.
    const auto f = frame_of({"10",
                             "9000",
                             "AAPL",
                             "STK",
                             "",
                             "0",
                             "",
                             "SMART",
                             "USD",
                             "AAPL",
                             "NMS",
                             "NMS",
                             "265598",
                             "0.01",
                             "",
                             "ACTIVETIM,AD,ADJUST",
                             "SMART,AMEX,NYSE",
                             "1",
                             "0",
                             "APPLE INC",
                             "NASDAQ",
                             "",
                             "Technology",
                             "Computers",
                             "Computers",
                             "US/Eastern",
                             "20250324:0400-20250324:2000",
                             "20250324:0930-20250324:1600",
                             "",
                             "",
                             "1",
                             "ISIN",
                             "US0378331005",
                             "1",
                             "",
                             "",
                             "26,26,26",
                             "",
                             "COMMON",
                             "0.0001",
                             "0.0001",
                             "100"});
    const auto d = must(decode_contract_data(payload_of(f), 173));
    EXPECT_EQ(d.req_id, 9000);
    EXPECT_EQ(d.long_name, "APPLE INC");
    EXPECT_EQ(d.industry, "Technology");
    EXPECT_EQ(d.suggested_size_increment, 100);
}

// ---------------------------------------------------------------------------
// Framing

std::vector<std::string> drain(FrameReader& r) {
    std::vector<std::string> out;
    for (;;) {
        auto n = r.next();
        if (!n) {
            ADD_FAILURE() << n.error().text;
            return out;
        }
        if (!*n) return out;
        out.emplace_back(**n);
    }
}

TEST(WireDisplayGroups, RequestsListsAndUpdatesBothWays) {
    // The four requests as the wire reference lays them out, and refused before 70.
    EXPECT_EQ(*encode_query_display_groups(176, 9), frame_of({"67", "1", "9"}));
    EXPECT_EQ(*encode_subscribe_to_group_events(176, 10, 3), frame_of({"68", "1", "10", "3"}));
    EXPECT_EQ(*encode_update_display_group(176, 10, "265598@SMART"),
              frame_of({"69", "1", "10", "265598@SMART"}));
    EXPECT_EQ(*encode_unsubscribe_from_group_events(176, 10), frame_of({"70", "1", "10"}));
    EXPECT_NE(error_of(encode_query_display_groups(69, 9)).find("server version 70"),
              std::string::npos)
        << error_of(encode_query_display_groups(69, 9));
    const auto sub = decode_display_group_request(payload_of(frame_of({"68", "1", "10", "3"})));
    ASSERT_TRUE(sub.ok());
    EXPECT_EQ(sub->kind, OutMsg::SubscribeToGroupEvents);
    EXPECT_EQ(sub->group_id, 3);

    const auto list =
        decode_display_group_list(payload_of(frame_of({"67", "1", "9", "4|1|2|5|3|6|7"})));
    ASSERT_TRUE(list.ok()) << error_of(list);
    EXPECT_EQ(list->groups, (std::vector<int>{4, 1, 2, 5, 3, 6, 7}));
    EXPECT_TRUE(
        decode_display_group_list(payload_of(frame_of({"67", "1", "9", ""})))->groups.empty());
    EXPECT_EQ(*encode_display_group_list(9, {4, 1, 2}), frame_of({"67", "1", "9", "4|1|2"}));
    for (const char* bad : {"4||1", "4|", "0", "x", "1|100", "-1"}) {
        EXPECT_FALSE(decode_display_group_list(payload_of(frame_of({"67", "1", "9", bad}))).ok())
            << bad;
    }
    const auto updated =
        decode_display_group_updated(payload_of(frame_of({"68", "1", "10", "272093@SMART"})));
    ASSERT_TRUE(updated.ok());
    EXPECT_EQ(updated->contract_info, "272093@SMART");
    EXPECT_EQ(*encode_display_group_updated(10, "none"), frame_of({"68", "1", "10", "none"}));

    // What a contract info names.
    struct Case {
        const char* info;
        GroupContract::Kind kind;
        int con_id;
        const char* exchange;
    };
    const Case cases[] = {
        {"none", GroupContract::Kind::None, 0, ""},
        {"combo", GroupContract::Kind::Combo, 0, ""},
        {"265598@SMART", GroupContract::Kind::Contract, 265598, "SMART"},
        {"265598@", GroupContract::Kind::Unknown, 0, "265598@"},
        {"@SMART", GroupContract::Kind::Unknown, 0, "@SMART"},
        {"-5@SMART", GroupContract::Kind::Unknown, 0, "-5@SMART"},
        {"99999999999@SMART", GroupContract::Kind::Unknown, 0, "99999999999@SMART"},
    };
    for (const Case& c : cases) {
        const GroupContract g = parse_group_contract(c.info);
        EXPECT_EQ(g.kind, c.kind) << c.info;
        EXPECT_EQ(g.con_id, c.con_id) << c.info;
        EXPECT_EQ(g.exchange, c.exchange) << c.info;
    }
    EXPECT_EQ(group_contract_info(265598, "SMART"), "265598@SMART");
}

TEST(WireFrameReader, EveryFixtureSplitAtEveryByteBoundary) {
    std::string stream;
    std::vector<std::string> expected;
    for (const auto& f : incoming_fixtures()) {
        stream += f;
        expected.emplace_back(payload_of(f));
    }
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        FrameReader r;
        r.feed(stream.data(), cut);
        auto got = drain(r);
        r.feed(stream.data() + cut, stream.size() - cut);
        auto rest = drain(r);
        got.insert(got.end(), rest.begin(), rest.end());
        ASSERT_EQ(got, expected) << "cut at " << cut;
        EXPECT_EQ(r.buffered(), 0u);
    }
    // And one byte at a time, reading after every byte.
    FrameReader r;
    std::vector<std::string> got;
    for (char c : stream) {
        r.feed(&c, 1);
        auto some = drain(r);
        got.insert(got.end(), some.begin(), some.end());
    }
    EXPECT_EQ(got, expected);
}

TEST(WireFrameReader, EachFixtureDecodesAfterEverySplit) {
    // Every fixture, split in two at each position, still decodes to the same
    // message as when fed whole.
    const std::vector<std::pair<std::string, std::function<bool(std::string_view)>>> cases{
        {kDepthL2, [](std::string_view p) { return decode_market_depth_l2(p, 200).ok(); }},
        {kDepth, [](std::string_view p) { return decode_market_depth(p, 200).ok(); }},
        {kAllLast, [](std::string_view p) { return decode_tick_by_tick(p, 200).ok(); }},
        {kErr2152, [](std::string_view p) { return decode_error(p, 200).ok(); }},
        {kContractData, [](std::string_view p) { return decode_contract_data(p, 200).ok(); }},
    };
    for (const auto& [frame, decode] : cases) {
        for (std::size_t cut = 1; cut < frame.size(); ++cut) {
            FrameReader r;
            r.feed(frame.substr(0, cut));
            auto none = r.next();
            ASSERT_TRUE(none.ok() && !*none) << "cut " << cut;
            r.feed(frame.substr(cut));
            auto one = r.next();
            ASSERT_TRUE(one.ok() && *one);
            EXPECT_TRUE(decode(**one));
        }
    }
}

TEST(WireFrameReader, OversizeLengthIsAnErrorAndSticks) {
    FrameReader r;
    r.feed(kDepthL2);
    r.feed(from_hex("01 00 00 00 31 33 00"));
    auto first = r.next();
    ASSERT_TRUE(first.ok() && *first);
    EXPECT_EQ(**first, payload_of(kDepthL2));
    auto bad = r.next();
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().text.find("16777216"), std::string::npos) << bad.error().text;
    EXPECT_TRUE(r.failed());
    r.feed(kDepthL2);
    EXPECT_FALSE(r.next());
    EXPECT_EQ(r.buffered(), 0u);

    // The largest allowed length is only waited for.
    FrameReader big;
    big.feed(from_hex("00 ff ff ff 31 00"));
    auto wait = big.next();
    ASSERT_TRUE(wait.ok());
    EXPECT_FALSE(*wait);
    FrameReader huge;
    huge.feed(from_hex("ff ff ff ff"));
    EXPECT_FALSE(huge.next());
}

TEST(WireFrameReader, EmptyPayloadIsAFrameThatNoDecoderAccepts) {
    FrameReader r;
    r.feed(from_hex("00 00 00 00"));
    auto n = r.next();
    ASSERT_TRUE(n.ok() && *n);
    EXPECT_TRUE((*n)->empty());
    EXPECT_FALSE(message_id(**n));
    EXPECT_FALSE(decode_market_depth_l2(**n, 200));
}

TEST(WireFrameReader, ManyFramesInLargeChunksKeepTheBufferSmall) {
    std::string stream;
    for (int i = 0; i < 20000; ++i) stream += kDepthL2;
    FrameReader r;
    std::size_t frames = 0;
    for (std::size_t off = 0; off < stream.size(); off += 65536) {
        r.feed(std::string_view(stream).substr(off, 65536));
        for (;;) {
            auto n = r.next();
            ASSERT_TRUE(n.ok());
            if (!*n) break;
            ASSERT_EQ(**n, payload_of(kDepthL2));
            ++frames;
        }
        EXPECT_LT(r.buffered(), kDepthL2.size());
    }
    EXPECT_EQ(frames, 20000u);
}

// ---------------------------------------------------------------------------
// Bad input

TEST(WireMalformed, EveryTruncationOfEveryFixtureIsAnError) {
    using Decoder = std::function<bool(std::string_view)>;
    const std::vector<std::pair<std::string, Decoder>> cases{
        {kDepthL2, [](std::string_view p) { return decode_market_depth_l2(p, 200).ok(); }},
        {kDepth, [](std::string_view p) { return decode_market_depth(p, 200).ok(); }},
        {kAllLast, [](std::string_view p) { return decode_tick_by_tick(p, 200).ok(); }},
        {kBidAsk, [](std::string_view p) { return decode_tick_by_tick(p, 200).ok(); }},
        {kMidPoint, [](std::string_view p) { return decode_tick_by_tick(p, 200).ok(); }},
        {kErr2104, [](std::string_view p) { return decode_error(p, 200).ok(); }},
        {kNextValidId, [](std::string_view p) { return decode_next_valid_id(p).ok(); }},
        {kManagedAccts, [](std::string_view p) { return decode_managed_accounts(p).ok(); }},
        {kContractData, [](std::string_view p) { return decode_contract_data(p, 200).ok(); }},
        {kContractDataEnd, [](std::string_view p) { return decode_contract_data_end(p).ok(); }},
        {kCurrentTime, [](std::string_view p) { return decode_current_time(p).ok(); }},
        {kServerHello, [](std::string_view p) { return decode_server_hello(p).ok(); }},
    };
    for (const auto& [frame, decode] : cases) {
        const std::string_view payload = payload_of(frame);
        ASSERT_TRUE(decode(payload));
        for (std::size_t len = 0; len < payload.size(); ++len) {
            // Copied so that a read past the end is caught by the sanitizers.
            const std::string cut(payload.substr(0, len));
            EXPECT_FALSE(decode(cut)) << "accepted " << len << " of " << payload.size()
                                      << " bytes of " << quote_value(payload);
        }
    }
}

TEST(WireMalformed, ErrorsNameTheMessageTheFieldAndTheValue) {
    struct Case {
        std::string frame;
        std::function<std::string(std::string_view)> decode;
        std::string expected;
    };
    const auto l2 = [](std::string_view p) { return error_of(decode_market_depth_l2(p, 200)); };
    const auto tbt = [](std::string_view p) { return error_of(decode_tick_by_tick(p, 200)); };
    const std::vector<Case> cases{
        {frame_of({"13", "1", "1001", "0", "NSDQ", "0", "1", "abc", "300", "1"}), l2,
         "MARKET_DEPTH_L2 field 8 (price): \"abc\" is not a number"},
        {frame_of({"13", "1", "1001", "x1", "NSDQ", "0", "1", "1", "300", "1"}), l2,
         "MARKET_DEPTH_L2 field 4 (position): \"x1\" is not an integer"},
        {frame_of({"13", "1", "1001", "0", "NSDQ", "0", "1", "1", "3e", "1"}), l2,
         "MARKET_DEPTH_L2 field 9 (size): \"3e\" is not a number"},
        {frame_of({"13", "1", "99999999999", "0", "NSDQ", "0", "1", "1", "3", "1"}), l2,
         "MARKET_DEPTH_L2 field 3 (reqId): \"99999999999\" is out of range"},
        {frame_of({"13", "1", "1001", "0", "NSDQ", "0", "1", "1", "3"}), l2,
         "MARKET_DEPTH_L2 field 10 (isSmartDepth): missing (the message ends after 9 fields)"},
        {frame_of({"12", "1", "1001", "0", "NSDQ", "0", "1", "1", "3", "1"}), l2,
         "MARKET_DEPTH_L2: message id 12, expected 13"},
        {frame_of({"99", "1002", "7", "1735828200"}), tbt,
         "TICK_BY_TICK field 3 (tickType): \"7\" is not a known tick type"},
        {frame_of({"4", "2", "-1", "21\xff", "x", ""}),
         [](std::string_view p) { return error_of(decode_error(p, 193)); },
         "ERR_MSG field 4 (code): \"21\\xff\" is not an integer"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.decode(payload_of(c.frame)), c.expected);
    }
    // A last field without its NUL.
    const std::string unterminated =
        lit("13\0"
            "1\0"
            "1001\0"
            "0\0"
            "NSDQ\0"
            "0\0"
            "1\0"
            "1\0"
            "3\0"
            "1");
    EXPECT_EQ(error_of(decode_market_depth_l2(unterminated, 200)),
              "MARKET_DEPTH_L2 field 10 (isSmartDepth): \"1\" is not NUL-terminated");
}

TEST(WireMalformed, CountsThatOverrunThePayloadAreErrors) {
    auto fields = std::vector<std::string>{
        "10",        "1000",      "AAPL",       "STK", "",          "",       "0",    "",
        "SMART",     "USD",       "AAPL",       "NMS", "NMS",       "265598", "0.01", "",
        "",          "",          "1",          "0",   "APPLE INC", "NASDAQ", "",     "Technology",
        "Computers", "Computers", "US/Eastern", "",    "",          "",       "",     "2147483647"};
    EXPECT_FALSE(decode_contract_data(payload_of(frame_of(fields)), 200));
    fields.back() = "-1";
    EXPECT_NE(
        error_of(decode_contract_data(payload_of(frame_of(fields)), 200)).find("secIdListCount"),
        std::string::npos);
}

TEST(WireMalformed, ServerHelloRedirectIsAnError) {
    EXPECT_FALSE(decode_server_hello(payload_of(frame_of({"-1", "10.0.0.1:7496"}))));
    const auto old = must(decode_server_hello(payload_of(frame_of({"19"}))));
    EXPECT_EQ(old.server_version, 19);
    EXPECT_EQ(old.connection_time, "");
}

TEST(WireMalformed, NulInsideATextIsRefusedByEveryEncoder) {
    Contract c = aapl();
    c.symbol = std::string("AA\0PL", 5);
    const auto r = encode_req_mkt_depth(200, 1, c, 10, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "REQ_MKT_DEPTH field 5: text \"AA\\x00PL\" contains a NUL byte");
    EXPECT_FALSE(encode_req_tick_by_tick(200, 1, c, "AllLast", 0, false));
    EXPECT_FALSE(encode_req_contract_details(200, 1, c));
    EXPECT_FALSE(encode_start_api(1, std::string_view("\0", 1)));
    EXPECT_FALSE(
        encode_req_tick_by_tick(200, 1, aapl(), std::string_view("All\0Last", 8), 0, false));

    EXPECT_FALSE(encode_error_msg(200, ErrorMsg{-1, 1, std::string("a\0b", 3), "", 0}));
    EXPECT_FALSE(encode_managed_accounts({std::string("DU\0", 3)}));
    EXPECT_FALSE(encode_server_hello(200, std::string("x\0", 2)));
    DepthRecord d;
    d.market_maker = std::string("N\0", 2);
    EXPECT_FALSE(encode_market_depth_l2(200, d));
    FullContractDetails details = aapl_details();
    details.sec_ids.emplace_back("ISIN", std::string("\0", 1));
    EXPECT_FALSE(encode_contract_data(200, details));
}

// ---------------------------------------------------------------------------
// Field values

TEST(WireFields, DoubleForms) {
    struct Case {
        std::string text;
        double value;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<Case> good{
        {"", 0},
        {"0", 0},
        {"187.25", 187.25},
        {"-1", -1},
        {"1.0E-4", 1e-4},
        {"1e-4", 1e-4},
        {"0.0001", 1e-4},
        {"Infinity", inf},
        {"-Infinity", -inf},
        {"1.7976931348623157E308", DBL_MAX},
        {"1E400", inf},
        {"-1.5e400", -inf},
        {"1e-400", 0},
        {"0.00000000001e-400", 0},
        {"5e-324", 5e-324},
        {".5", 0.5},
        {"1.", 1.0},
    };
    for (const auto& c : good) {
        const std::string p = c.text + std::string(1, '\0');
        FieldReader r(p);
        EXPECT_EQ(r.read_double(), c.value) << c.text;
        EXPECT_TRUE(r.ok() && r.at_end()) << c.text;
    }
    const std::string nan("NaN", 4);
    FieldReader rn(nan);
    EXPECT_TRUE(std::isnan(rn.read_double()));
    EXPECT_TRUE(rn.ok());

    for (std::string_view bad :
         {"1,5", " 1", "1 ", "+1", "0x10", "1.5abc", "--1", "e5", "-", "Inf inity"}) {
        const std::string p = std::string(bad) + std::string(1, '\0');
        FieldReader r(p);
        EXPECT_EQ(r.read_double(), 0) << bad;
        EXPECT_FALSE(r.ok()) << bad;
    }
}

TEST(WireFields, PlainDecimalsReadExactlyAsFromChars) {
    // Short decimals take a shortcut; it must round exactly like the full parser.
    std::mt19937_64 rng(7);
    for (int i = 0; i < 200000; ++i) {
        const int digits = 1 + static_cast<int>(rng() % 17);
        std::string text = (rng() % 4 == 0) ? "-" : "";
        const int point = static_cast<int>(rng() % static_cast<std::uint64_t>(digits + 1));
        for (int k = 0; k < digits; ++k) {
            if (k == point && rng() % 2 == 0) text += '.';
            text += static_cast<char>('0' + rng() % 10);
        }
        double want = 0;
        std::from_chars(text.data(), text.data() + text.size(), want);
        const std::string p = text + std::string(1, '\0');
        FieldReader r(p);
        const double got = r.read_double();
        ASSERT_TRUE(r.ok()) << text;
        ASSERT_EQ(std::signbit(got), std::signbit(want)) << text;
        ASSERT_EQ(got, want) << text;
        FieldReader d(p);
        ASSERT_EQ(d.read_decimal(), want) << text;
    }
}

TEST(WireFields, DecimalUnsetFormsAreNaN) {
    for (std::string_view unset : {"", "2147483647", "9223372036854775807", "-9223372036854775808",
                                   "1.7976931348623157E308"}) {
        const std::string p = std::string(unset) + std::string(1, '\0');
        FieldReader r(p);
        EXPECT_TRUE(std::isnan(r.read_decimal())) << unset;
        EXPECT_TRUE(r.ok()) << unset;
    }
    for (const auto& [text, value] : std::vector<std::pair<std::string, double>>{
             {"300", 300}, {"0.0001", 0.0001}, {"0", 0}, {"2147483646", 2147483646.0}}) {
        const std::string p = text + std::string(1, '\0');
        FieldReader r(p);
        EXPECT_EQ(r.read_decimal(), value) << text;
        EXPECT_TRUE(r.ok()) << text;
    }
}

TEST(WireFields, IntegersAndBooleans) {
    const std::string p =
        lit("\0-1\0"
            "2147483647\0"
            "0000000000000000000042\0"
            "7\0"
            "0\0");
    FieldReader r(p, "TEST");
    EXPECT_EQ(r.read_int(), 0);
    EXPECT_EQ(r.read_int(), -1);
    EXPECT_EQ(r.read_int(), 2147483647);
    EXPECT_EQ(r.read_int64(), 42);
    EXPECT_TRUE(r.read_bool());
    EXPECT_FALSE(r.read_bool());
    EXPECT_TRUE(r.ok() && r.at_end());
    EXPECT_EQ(r.index(), 6);

    struct Bad {
        std::string payload;
        std::string error;
    };
    const std::vector<Bad> bad{
        {lit("2147483648\0"), "TEST field 1 (n): \"2147483648\" is out of range"},
        {lit("-2147483649\0"), "TEST field 1 (n): \"-2147483649\" is out of range"},
        {lit("99999999999999999999\0"),
         "TEST field 1 (n): \"99999999999999999999\" is out of range"},
        {lit("12a\0"), "TEST field 1 (n): \"12a\" is not an integer"},
        {lit("-\0"), "TEST field 1 (n): \"-\" is not an integer"},
        {lit("+1\0"), "TEST field 1 (n): \"+1\" is not an integer"},
        {lit("12"), "TEST field 1 (n): \"12\" is not NUL-terminated"},
        {"", "TEST field 1 (n): missing (the message ends after 0 fields)"},
    };
    for (const auto& c : bad) {
        FieldReader b(c.payload, "TEST");
        EXPECT_EQ(b.read_int("n"), 0) << c.error;
        ASSERT_FALSE(b.ok()) << c.error;
        EXPECT_EQ(b.error()->text, c.error);
    }
}

TEST(WireFields, IntegersReadExactlyAsFromChars) {
    // Up to 18 digits are read in one pass, longer ones by from_chars: both
    // sides of that line, signed or not, with leading zeros.
    std::mt19937_64 rng(5);
    for (int i = 0; i < 100000; ++i) {
        std::string text = rng() % 3 == 0 ? "-" : "";
        const auto digits = rng() % 22;
        for (std::uint64_t k = 0; k < digits; ++k) text += static_cast<char>('0' + rng() % 10);
        std::int64_t want = 0;
        const auto res = std::from_chars(text.data(), text.data() + text.size(), want);
        const bool valid =
            text.empty() || (res.ec == std::errc() && res.ptr == text.data() + text.size());
        const std::string p = text + std::string(1, '\0');
        FieldReader r(p);
        const std::int64_t got = r.read_int64();
        ASSERT_EQ(r.ok(), valid) << text;
        ASSERT_EQ(got, valid ? want : 0) << text;
    }
}

// The first failure stops the reader: it is the one reported, later getters
// read nothing and return empty values, and finish() gives the Error, never
// a value read only in part.
TEST(WireFields, TheFirstErrorSticks) {
    const std::string p =
        lit("1\0"
            "x\0"
            "2\0"
            "text\0"
            "3.5\0");
    FieldReader r(p, "TEST");
    EXPECT_EQ(r.read_int("a"), 1);
    EXPECT_EQ(r.read_int("b"), 0);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.read_int("c"), 0);
    EXPECT_EQ(r.read_string("d"), "");
    EXPECT_EQ(r.read_double("e"), 0);
    EXPECT_FALSE(r.read_opt_double("f"));
    r.skip(3);
    r.fail("g", "v", "is refused");
    EXPECT_EQ(r.index(), 2);
    EXPECT_TRUE(r.at_end());
    const auto done = r.finish(std::string("partial"));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text, "TEST field 2 (b): \"x\" is not an integer");
    // Failing again, and finishing again, keep the first Error.
    r.fail(Error{"later"});
    EXPECT_EQ(error_of(r.finish(1)), done.error().text);

    // A value refused by the decoder counts as the first failure too.
    FieldReader v(p, "TEST");
    EXPECT_EQ(v.read_int("a"), 1);
    v.fail("a", "1", "is refused");
    EXPECT_EQ(v.read_string(), "");
    EXPECT_EQ(error_of(v.finish(0)), "TEST field 1 (a): \"1\" is refused");

    // Optional doubles: empty is nothing, a bad value an Error.
    const std::string o =
        lit("\0"
            "2.5\0"
            "z\0");
    FieldReader ro(o, "TEST");
    EXPECT_FALSE(ro.read_opt_double("x"));
    EXPECT_EQ(ro.read_opt_double("y"), 2.5);
    EXPECT_FALSE(ro.read_opt_double("z"));
    EXPECT_EQ(error_of(ro.finish(0)), "TEST field 3 (z): \"z\" is not a number");
}

TEST(WireFields, QuotedValuesAreShortAndPrintable) {
    EXPECT_EQ(quote_value("ab\"\n\x80"), "\"ab\\x22\\x0a\\x80\"");
    EXPECT_EQ(quote_value(std::string(100, 'x')), "\"" + std::string(64, 'x') + "\"...");
}

TEST(WireUnicode, Unescape) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"APPLE INC", "APPLE INC"},
        {"Soci\\u00e9t\\u00E9 G\\u00e9n\\u00e9rale",
         "Soci\xc3\xa9t\xc3\xa9 G\xc3\xa9n\xc3\xa9rale"},
        {"\\u20ac5",
         "\xe2\x82\xac"
         "5"},
        {"\\ud83d\\ude00!", "\xf0\x9f\x98\x80!"},  // surrogate pair
        {"\\ud83d!", "\\ud83d!"},                  // lone high surrogate kept
        {"\\ude00", "\\ude00"},                    // lone low surrogate kept
        {"\\ud83d\\u0041", "\\ud83dA"},            // high then non-low
        {"\\u12", "\\u12"},                        // too short
        {"\\u12g4", "\\u12g4"},                    // not hex
        {"\\x41\\", "\\x41\\"},                    // other escapes untouched
        {"\\u0000", "\\u0000"},                    // NUL stays as written
        {"a\\\\u0041", "a\\A"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(unescape_unicode(in), out) << in;
}

TEST(WireUnicode, EscapeRoundTrips) {
    const std::string text = "Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 plain";
    const std::string escaped = escape_unicode(text);
    EXPECT_EQ(escaped, "Caf\\u00e9 \\u20ac \\ud83d\\ude00 plain");
    EXPECT_EQ(unescape_unicode(escaped), text);
    // Bytes that are not UTF-8 pass through unchanged.
    const std::string broken = "a\xff\xc3(\xed\xa0\x80";
    EXPECT_EQ(escape_unicode(broken), broken);
}

TEST(WireUnicode, LongNameAndErrorTextsAreUnescapedFrom153) {
    auto fields = std::vector<std::string>{
        "10",   "8",    "1", "NESN", "STK", "", "0", "", "SMART", "CHF", "NESN",
        "NESN", "NESN", "1", "0.01", "1",   "", "",  "", "1",     "0",   "NESTL\\u00c9 SA",
        "EBS",  "",     "",  "",     "",    "", "",  "", "",      "",    "0",
        "1",    "",     "",  "",     "",    ""};
    // At 152 (below 163: a version field and mdSizeMultiplier) the text is
    // taken as written.
    EXPECT_EQ(must(decode_contract_data(payload_of(frame_of(fields)), 152)).long_name,
              "NESTL\\u00c9 SA");
    // 153 changes nothing in the layout, only how the texts are read.
    EXPECT_EQ(must(decode_contract_data(payload_of(frame_of(fields)), 153)).long_name,
              "NESTL\xc3\x89 SA");
    const auto err = frame_of({"4", "2", "-1", "2104", "caf\\u00e9", ""});
    EXPECT_EQ(must(decode_error(payload_of(err), 193)).message, "caf\xc3\xa9");
}

// ---------------------------------------------------------------------------
// Bounds on texts from TWS

TEST(WireBounds, CutsKeepWholeCharactersAndEndInTheMark) {
    const std::string e_acute = "\xc3\xa9";
    std::string accents;
    for (int i = 0; i < 40; ++i) accents += e_acute;
    const struct {
        std::string text;
        std::size_t kept;  // bytes before the mark; the whole text when it fits
    } cases[] = {
        {std::string(64, 'a'), 64},      // at the bound: kept whole, no mark
        {std::string(65, 'a'), 61},      // one over: room for the 3-byte mark
        {accents, 60},                   // byte 61 would end inside an 'é'
        {"a" + accents, 61},             // here the cut falls between two
        {std::string(100, '\x80'), 58},  // no UTF-8 at all: at most 3 bytes more go
        {std::string(59, 'x') + "\xf0\x9f\x93\x88yy", 59},  // an emoji across the cut
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(quote_value(c.text));
        EXPECT_EQ(kept_bytes(c.text, kMaxNameText), c.kept);
        const std::string cut = cut_text(c.text, kMaxNameText);
        EXPECT_LE(cut.size(), kMaxNameText);
        if (c.kept == c.text.size()) {
            EXPECT_EQ(cut, c.text);
        } else {
            EXPECT_EQ(cut, c.text.substr(0, c.kept) + std::string(kCutMark));
        }
    }
}

// Every text field of every message the client decodes is bounded, and the
// record counts what was cut; real values pass unchanged (the worked frames
// above).
TEST(WireBounds, EveryDecodedTextIsBoundedAndCounted) {
    const std::string huge(200'000, 'N');
    const std::string cut_name = std::string(61, 'N') + std::string(kCutMark);
    const std::string cut_long = std::string(253, 'N') + std::string(kCutMark);
    const std::string cut_message = std::string(4093, 'N') + std::string(kCutMark);

    // MARKET_DEPTH_L2: the checked and the in-place decoder agree.
    const auto l2 = frame_of({"13", "1", "7", "0", huge, "0", "1", "10.5", "100", "1"});
    const auto d = must(decode_market_depth_l2(payload_of(l2), 200));
    EXPECT_EQ(d.market_maker, cut_name);
    EXPECT_EQ(d.texts_cut, 1);
    DepthRecordView v;
    ASSERT_TRUE(must(decode_market_depth_l2_in_place(payload_of(l2), 200, v)));
    EXPECT_EQ(v.market_maker, std::string(61, 'N'));
    EXPECT_TRUE(v.market_maker_cut);
    EXPECT_EQ(v.price, 10.5);  // the fields after the name are read as ever
    DepthRecordView short_name;
    ASSERT_TRUE(must(decode_market_depth_l2_in_place(payload_of(kDepthL2), 200, short_name)));
    EXPECT_FALSE(short_name.market_maker_cut);

    // ERR_MSG: both texts, escaped (only a prefix of a long one is decoded)
    // or not, in the layouts before and from 194.
    std::string escaped;
    for (int i = 0; i < 10'000; ++i) escaped += "\\u0041";
    const auto err = must(decode_error(
        payload_of(frame_of({"4", "-1", "2104", huge, escaped, "1700000000000"})), 200));
    EXPECT_EQ(err.message, cut_message);
    EXPECT_EQ(err.advanced_order_reject_json, std::string(4093, 'A') + std::string(kCutMark));
    EXPECT_EQ(err.error_time_ms, 1700000000000);
    EXPECT_EQ(err.texts_cut, 2);
    const auto old = must(decode_error(payload_of(frame_of({"4", "1", huge})), 150));
    EXPECT_EQ(old.message, cut_message);
    EXPECT_EQ(old.texts_cut, 1);

    // TICK_BY_TICK: exchange and special conditions.
    const auto t = must(decode_tick_by_tick(
        payload_of(frame_of({"99", "1", "2", "1700000000", "187.25", "100", "0", huge, huge})),
        200));
    EXPECT_EQ(t.exchange, cut_name);
    EXPECT_EQ(t.special_conditions, cut_name);
    EXPECT_EQ(t.texts_cut, 2);

    // CONTRACT_DATA: names to 64 bytes, the descriptive texts to 256.
    FullContractDetails full;
    full.req_id = 1;
    full.sec_type = "STK";
    full.min_tick = 0.01;
    for (std::string* f :
         {&full.symbol, &full.exchange, &full.currency, &full.local_symbol, &full.market_name,
          &full.trading_class, &full.long_name, &full.primary_exchange, &full.industry,
          &full.category, &full.subcategory, &full.time_zone_id, &full.stock_type}) {
        *f = std::string(20'000, 'N');
    }
    const auto c =
        must(decode_contract_data(payload_of(must(encode_contract_data(200, full))), 200));
    for (const std::string* f :
         {&c.symbol, &c.exchange, &c.currency, &c.local_symbol, &c.market_name, &c.trading_class,
          &c.primary_exchange, &c.time_zone_id, &c.stock_type}) {
        EXPECT_EQ(*f, cut_name);
    }
    for (const std::string* f : {&c.long_name, &c.industry, &c.category, &c.subcategory}) {
        EXPECT_EQ(*f, cut_long);
    }
    EXPECT_EQ(c.texts_cut, 13);

    // MANAGED_ACCTS: each account, and the length of the list.
    std::string many;
    for (std::size_t i = 0; i < kMaxAccounts + 5; ++i) many += "DU" + std::to_string(i) + ",";
    const auto a = must(decode_managed_accounts(payload_of(frame_of({"15", "1", many}))));
    EXPECT_EQ(a.accounts.size(), kMaxAccounts);
    EXPECT_EQ(a.texts_cut, 1);
    const auto b = must(decode_managed_accounts(payload_of(frame_of({"15", "1", huge + ",DU1"}))));
    EXPECT_EQ(b.accounts, (std::vector<std::string>{cut_name, "DU1"}));
    EXPECT_EQ(b.texts_cut, 1);

    // The server hello's connection time.
    EXPECT_EQ(must(decode_server_hello(payload_of(frame_of({"200", huge})))).connection_time,
              cut_name);
}

// ---------------------------------------------------------------------------
// Version gates of the requests

TEST(WireVersions, RequestGates) {
    // issuerId from 176.
    const auto at175 = must(encode_req_contract_details(175, 1000, aapl()));
    const auto at176 = must(encode_req_contract_details(176, 1000, aapl()));
    EXPECT_EQ(at176.size(), at175.size() + 1);
    EXPECT_EQ(at176.substr(4), payload_of(kReqContractDetails));
    // 70..74 put the primary exchange into the exchange field.
    Contract primary = aapl();
    primary.primary_exchange = "NASDAQ";
    const auto at74 = must(encode_req_contract_details(74, 1000, primary));
    EXPECT_NE(at74.find(std::string("SMART:NASDAQ\0", 13)), std::string::npos);
    EXPECT_FALSE(encode_req_contract_details(69, 1000, primary));

    // SMART depth needs 146; the primary exchange of a depth request 149.
    EXPECT_FALSE(encode_req_mkt_depth(145, 1, aapl(), 10, true));
    const auto plain145 = must(encode_req_mkt_depth(145, 1, aapl(), 10, false));
    const auto plain146 = must(encode_req_mkt_depth(146, 1, aapl(), 10, false));
    EXPECT_EQ(plain146.size(), plain145.size() + 2);
    EXPECT_FALSE(encode_req_mkt_depth(148, 1, primary, 10, true));
    EXPECT_TRUE(encode_req_mkt_depth(149, 1, primary, 10, true));
    EXPECT_FALSE(encode_cancel_mkt_depth(145, 1, true));
    EXPECT_EQ(must(encode_cancel_mkt_depth(145, 1, false)), frame_of({"11", "1", "1"}));

    // Tick-by-tick from 137; numberOfTicks and ignoreSize from 140.
    EXPECT_FALSE(encode_req_tick_by_tick(136, 1, aapl(), "AllLast", 0, false));
    EXPECT_FALSE(encode_req_tick_by_tick(139, 1, aapl(), "AllLast", 10, false));
    const auto t139 = must(encode_req_tick_by_tick(139, 1, aapl(), "AllLast", 0, false));
    const auto t140 = must(encode_req_tick_by_tick(140, 1, aapl(), "AllLast", 0, false));
    EXPECT_EQ(t140.size(), t139.size() + 4);
}

TEST(WireVersions, DoublesAreWrittenShortAndReadBack) {
    const std::vector<std::pair<double, std::string>> cases{
        {0, "0"},
        {187.25, "187.25"},
        {0.0001, "0.0001"},
        {100, "100"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e-7, "1e-07"},
        {1e21, "1e+21"},
        {std::numeric_limits<double>::infinity(), "Infinity"},
        {-std::numeric_limits<double>::infinity(), "-Infinity"},
        {DBL_MAX, "1.7976931348623157e+308"},
        {-2.5, "-2.5"},
        {123456789012.5, "123456789012.5"},
    };
    for (const auto& [v, text] : cases) {
        FrameWriter w("T");
        w.put_double(v);
        const auto f = must(std::move(w).finish());
        EXPECT_EQ(f.substr(4), text + std::string(1, '\0'));
        FieldReader r(payload_of(f));
        EXPECT_EQ(r.read_double(), v) << text;
    }
    FrameWriter w("T");
    w.put_decimal(std::nan("")).put_double(std::nan(""));
    const auto nan = must(std::move(w).finish());
    EXPECT_EQ(nan.substr(4), std::string("\0NaN\0", 5));
}

TEST(WireMessageNames, KnownAndUnknown) {
    EXPECT_EQ(in_message_name(13), "MARKET_DEPTH_L2");
    EXPECT_EQ(in_message_name(3), "ORDER_STATUS");
    EXPECT_EQ(in_message_name(0), "");
    EXPECT_EQ(in_message_name(60), "");
    EXPECT_EQ(in_message_name(500), "");
}

}  // namespace
}  // namespace tapewell::ibkr::wire
