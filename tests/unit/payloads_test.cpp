#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "lib/payloads.hpp"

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
    EXPECT_EQ(to_json(p),
              R"({"bids":[{"price":25,"total_size":600,"exchanges":[["NSDQ",300],["",200],["ARCA",100]]}],)"
              R"("asks":[{"price":25.01,"total_size":100,"exchanges":[["IEX",100]]}],)"
              R"("spread":0.010000000000001563,"best_bid":25,"best_ask":25.01,"update_count":42,)"
              R"("pressure":6,"pressure_z":null,"cumulative_delta":0.7142857142857143,"upticks":2,"downticks":1})");
}

TEST(Payloads, EmptyAskSideAndNonFiniteFloats) {
    DepthUpdatePayload p;
    p.best_bid = 10.0;
    p.pressure = 1.0;
    p.pressure_z = std::numeric_limits<double>::infinity();
    p.cumulative_delta = std::nan("");
    EXPECT_EQ(to_json(p),
              R"({"bids":[],"asks":[],"spread":null,"best_bid":10,"best_ask":null,"update_count":0,)"
              R"("pressure":1,"pressure_z":null,"cumulative_delta":null,"upticks":0,"downticks":0})");
}

TEST(Payloads, FloatsReadBackExactly) {
    for (double v : {25.0, 0.1, 187.25, 1e20, -0.0001, 123456.789012345, 5e-324}) {
        DepthUpdatePayload p;
        p.pressure = v;
        auto j = nlohmann::json::parse(to_json(p));
        EXPECT_EQ(j["pressure"].get<double>(), v) << v;
    }
}

TEST(Payloads, TradeCompanyStatusState) {
    EXPECT_EQ(to_json(TradeUpdate{"22:13:20", 187.26, 100, "NYSE"}),
              R"({"time":"22:13:20","price":187.26,"size":100,"exchange":"NYSE"})");
    EXPECT_EQ(to_json(CompanyInfoPayload{"APPLE INC", "Technology", "Computers"}),
              R"({"long_name":"APPLE INC","industry":"Technology","category":"Computers"})");
    EXPECT_EQ(to_json(ConnectionStatusPayload{true, "MSFT", 10}),
              R"({"connected":true,"symbol":"MSFT","ibkr_rows":10})");
    EXPECT_EQ(to_json(ConnectionStatusPayload{false, std::nullopt, -3}),
              R"({"connected":false,"symbol":null,"ibkr_rows":-3})");
    EXPECT_EQ(to_json(StatePayload{}),
              R"({"symbol":null,"connected":false,"depth":0,"ibkr_rows":0,"company_info":null})");
    EXPECT_EQ(to_json(StatePayload{"AAPL", true, 18446744073709551615ull, 12,
                                   CompanyInfoPayload{"A", "", ""}}),
              R"({"symbol":"AAPL","connected":true,"depth":18446744073709551615,"ibkr_rows":12,)"
              R"("company_info":{"long_name":"A","industry":"","category":""}})");
}

TEST(Payloads, TextFromTheNetworkIsEscapedAndValidUtf8) {
    const std::string hostile = "<script>\"q\"\\\n\x01\x7f caf\xC3\xA9 bad\xFF\xC3 end";
    const auto out = to_json(CompanyInfoPayload{hostile, "", ""});
    EXPECT_EQ(out,
              "{\"long_name\":\"<script>\\\"q\\\"\\\\\\n\\u0001\\u007f caf\xC3\xA9 bad\xEF\xBF\xBD"
              "\xEF\xBF\xBD end\",\"industry\":\"\",\"category\":\"\"}");
    EXPECT_FALSE(nlohmann::json::parse(out, nullptr, false).is_discarded());
}
