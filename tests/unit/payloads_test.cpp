#include "page/payloads.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <iomanip>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

using namespace tapewell;
using namespace tapewell::gui;

TEST(Payloads, DepthUpdateGolden) {
    DepthUpdatePayload p;
    p.bids.push_back(AggregatedLevel{25.0, 600, {{"NSDQ", 300}, {"", 200}, {"ARCA", 100}}});
    p.asks.push_back(AggregatedLevel{25.01, 100, {{"IEX", 100}}});
    p.spread = 25.01 - 25.0;
    p.best_bid = 25.0;
    p.best_ask = 25.01;
    p.update_count = 42;
    p.pressure = 6.0;
    p.pressure_z = std::nullopt;
    p.cumulative_delta = 0.7142857142857143;
    p.upticks = 2;
    p.downticks = 1;
    EXPECT_EQ(
        to_json(p),
        R"({"bids":[{"price":25,"total_size":600,"exchanges":[["NSDQ",300],["",200],["ARCA",100]]}],)"
        R"("asks":[{"price":25.01,"total_size":100,"exchanges":[["IEX",100]]}],)"
        R"("spread":0.010000000000001563,"best_bid":25,"best_ask":25.01,"update_count":42,)"
        R"("pressure":6,"pressure_z":null,"cumulative_delta":0.7142857142857143,"upticks":2,"downticks":1,"vol_delta":0})");
}

TEST(Payloads, EmptyAskSideAndNonFiniteFloats) {
    DepthUpdatePayload p;
    p.best_bid = 10.0;
    p.pressure = 1.0;
    p.pressure_z = std::numeric_limits<double>::infinity();
    p.cumulative_delta = std::nan("");
    EXPECT_EQ(
        to_json(p),
        R"({"bids":[],"asks":[],"spread":null,"best_bid":10,"best_ask":null,"update_count":0,)"
        R"("pressure":1,"pressure_z":null,"cumulative_delta":null,"upticks":0,"downticks":0,"vol_delta":0})");
}

TEST(Payloads, FloatsReadBackExactly) {
    for (double v : {25.0, 0.1, 187.25, 1e20, -0.0001, 123456.789012345, 5e-324}) {
        DepthUpdatePayload p;
        p.pressure = v;
        auto j = nlohmann::json::parse(to_json(p));
        EXPECT_EQ(j["pressure"].get<double>(), v) << v;
    }
}

// Floats are written as the shortest text that reads back, exactly as
// std::to_chars gives it: prices in cents and ticks, values that are not
// quite a short decimal, and the edges of every range the writer treats
// differently.
TEST(Payloads, FloatsAreTheShortestText) {
    std::vector<double> values = {0.9999,
                                  1.0,
                                  1.00001,
                                  9.99995,
                                  99999.9999,
                                  100000.0,
                                  100000.0001,
                                  10000.0,
                                  1e5 - 1e-11,
                                  0.5,
                                  0.0001,
                                  0.001,
                                  1e-7,
                                  123.45600000000002,
                                  std::nextafter(187.25, 0.0),
                                  std::nextafter(187.25, 1e9)};
    for (std::int64_t n = 9000; n < 1'000'100'000; n += 99'991)
        values.push_back(static_cast<double>(n) / 10000.0);
    for (std::int64_t n = 0; n < 200'000; n += 7) values.push_back(static_cast<double>(n) / 100.0);
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> any(0.5, 2e5);
    for (int i = 0; i < 20000; ++i) values.push_back(any(rng));
    for (double v : values) {
        char expected[32];
        const auto end = std::to_chars(expected, expected + sizeof expected, v).ptr;
        const std::string json = to_json(AggregatedLevel{v, 0, {}});
        ASSERT_EQ(json, "{\"price\":" + std::string(expected, end) +
                            ",\"total_size\":0,\"exchanges\":[]}")
            << std::setprecision(17) << v;
    }
}

TEST(Payloads, TradeCompanyStatusState) {
    EXPECT_EQ(to_json(TradeUpdate{"22:13:20", 187.26, 100, "NYSE"}),
              R"({"time":"22:13:20","price":187.26,"size":100,"exchange":"NYSE","side":""})");
    EXPECT_EQ(to_json(CompanyInfoPayload{"APPLE INC", "Technology", "Computers"}),
              R"({"long_name":"APPLE INC","industry":"Technology","category":"Computers",)"
              R"("time_zone":""})");
    EXPECT_EQ(
        to_json(ConnectionStatusPayload{
            true, "MSFT", 10, {SessionState::Live, std::nullopt, 0}, "127.0.0.1:7497"}),
        R"({"connected":true,"symbol":"MSFT","ibkr_rows":10,"state":"live","reason":null,"attempt":0,)"
        R"("tape":null,"data_notice":null,"delayed":false,"endpoint":"127.0.0.1:7497"})");
    EXPECT_EQ(
        to_json(ConnectionStatusPayload{
            true, "MSFT", 10, {SessionState::Stale, "IB connection lost", 0}, std::nullopt}),
        R"({"connected":true,"symbol":"MSFT","ibkr_rows":10,"state":"stale","reason":"IB connection lost",)"
        R"("attempt":0,"tape":null,"data_notice":null,"delayed":false,"endpoint":null})");
    EXPECT_EQ(
        to_json(ConnectionStatusPayload{
            false, std::nullopt, -3, {SessionState::Reconnecting, "x", 4}, "[::1]:4002"}),
        R"({"connected":false,"symbol":null,"ibkr_rows":-3,"state":"reconnecting","reason":"x","attempt":4,)"
        R"("tape":null,"data_notice":null,"delayed":false,"endpoint":"[::1]:4002"})");
    SessionStatus noted(SessionState::Live);
    noted.tape = "Tape unavailable: Max number of tick-by-tick requests has been reached.";
    noted.data_notice = "Missing market data permissions: Depth: NASDAQ";
    noted.delayed = true;
    EXPECT_EQ(to_json(ConnectionStatusPayload{true, "MSFT", 10, noted, std::nullopt}),
              R"({"connected":true,"symbol":"MSFT","ibkr_rows":10,"state":"live","reason":null,)"
              R"("attempt":0,"tape":"Tape unavailable: Max number of tick-by-tick requests has )"
              R"(been reached.","data_notice":"Missing market data permissions: Depth: NASDAQ",)"
              R"("delayed":true,"endpoint":null})");
    EXPECT_EQ(
        to_json(StatePayload{}),
        R"({"symbol":null,"connected":false,"depth":0,"ibkr_rows":0,"company_info":null,)"
        R"("state":"disconnected","reason":null,"attempt":0,"tape":null,"data_notice":null,)"
        R"("delayed":false,"heatmap":false,"endpoint":null,"heatmap_step_ms":100,)"
        R"("time_zone":"exchange","link":{"group":0,"lead":false,"groups":null,"notice":null}})");
    EXPECT_EQ(
        to_json(StatePayload{
            "AAPL",
            true,
            18446744073709551615ull,
            12,
            CompanyInfoPayload{"A", "", ""},
            {SessionState::Connecting, std::nullopt, 0},
            true,
            "gw.local:4001",
            100,
            false,
            LinkPayload{3, true, std::vector<int>{4, 1, 2}, "TWS group 3: not a stock"}}),
        R"({"symbol":"AAPL","connected":true,"depth":18446744073709551615,"ibkr_rows":12,)"
        R"("company_info":{"long_name":"A","industry":"","category":"","time_zone":""},)"
        R"("state":"connecting",)"
        R"("reason":null,"attempt":0,"tape":null,"data_notice":null,"delayed":false,"heatmap":true,)"
        R"("endpoint":"gw.local:4001","heatmap_step_ms":100,"time_zone":"exchange",)"
        R"("link":{"group":3,"lead":true,"groups":[4,1,2],"notice":"TWS group 3: not a stock"}})");
}

TEST(Payloads, TextFromTheNetworkIsEscapedAndValidUtf8) {
    const std::string hostile = "<script>\"q\"\\\n\x01\x7f caf\xC3\xA9 bad\xFF\xC3 end";
    const auto out = to_json(CompanyInfoPayload{hostile, "", ""});
    EXPECT_EQ(out,
              "{\"long_name\":\"<script>\\\"q\\\"\\\\\\n\\u0001\\u007f caf\xC3\xA9 bad\xEF\xBF\xBD"
              "\xEF\xBF\xBD end\",\"industry\":\"\",\"category\":\"\",\"time_zone\":\"\"}");
    EXPECT_FALSE(nlohmann::json::parse(out, nullptr, false).is_discarded());
}

// Payloads far larger than the writer's own buffer, with escapes and
// multi-byte characters falling on every offset: the text must come out
// whole, in order, and equal to what a JSON library reads back.
TEST(Payloads, LargePayloadsComeOutWhole) {
    std::string name;
    for (int i = 0; i < 700; ++i) name += (i % 7 == 0) ? "\"" : (i % 11 == 0) ? "\xC3\xA9" : "x";
    const auto info = to_json(CompanyInfoPayload{name, std::string(3000, 'y'), "\x01"});
    const auto parsed = nlohmann::json::parse(info);
    EXPECT_EQ(parsed["long_name"], name);
    EXPECT_EQ(parsed["industry"], std::string(3000, 'y'));
    EXPECT_EQ(parsed["category"], "\x01");

    // Venue names of every length up to 300, with quotes and backslashes.
    std::string venue;
    DepthUpdatePayload p;
    for (int i = 0; i < 300; ++i) {
        p.bids.push_back(
            AggregatedLevel{100.0 - i * 0.01, 3 * i, {{"NSDQ", i}, {venue, i}, {"", i}}});
        venue += (i % 5 == 0) ? '"' : (i % 13 == 0) ? '\\' : 'v';
    }
    std::string out = "prefix:";
    append_json(out, p);
    ASSERT_EQ(out.rfind("prefix:", 0), 0u);
    const auto depth = nlohmann::json::parse(out.substr(7));
    ASSERT_EQ(depth["bids"].size(), 300u);
    for (std::size_t i = 0; i < 300; ++i) {
        EXPECT_EQ(depth["bids"][i]["price"].get<double>(), p.bids[i].price);
        EXPECT_EQ(depth["bids"][i]["exchanges"][1][0], p.bids[i].exchanges[1].first);
    }
}
