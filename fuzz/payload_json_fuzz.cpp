// The page payloads' JSON writer, round trip: fuzzed payloads (any doubles,
// any bytes as text) serialised and read back by an independent JSON parser.
// Every output must parse; finite numbers, integers and valid UTF-8 text must
// read back exactly; non-finite numbers and absent values read back as null;
// invalid UTF-8 still gives valid JSON text.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "page/payloads.hpp"

namespace {

using fuzz_support::check;
using nlohmann::json;
namespace gui = tapewell::gui;

bool valid_utf8(const std::string& s) {
    try {
        (void)json(s).dump();
        return true;
    } catch (const json::exception&) {
        return false;
    }
}

double any_double(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0:
            return std::nan("");
        case 1:
            return in.ConsumeBool() ? std::numeric_limits<double>::infinity()
                                    : -std::numeric_limits<double>::infinity();
        case 2:
            return in.ConsumeFloatingPoint<double>();
        default:
            return static_cast<double>(in.ConsumeIntegral<std::int32_t>()) / 10000.0;
    }
}

std::optional<double> any_optional(FuzzedDataProvider& in) {
    if (in.ConsumeBool()) return std::nullopt;
    return any_double(in);
}

void check_number(const json& j, double expected) {
    if (!std::isfinite(expected)) {
        check(j.is_null());
        return;
    }
    check(j.is_number() && j.get<double>() == expected);
}

void check_optional(const json& j, const std::optional<double>& expected) {
    if (expected) {
        check_number(j, *expected);
    } else {
        check(j.is_null());
    }
}

void check_text(const json& j, const std::string& expected) {
    check(j.is_string());
    if (valid_utf8(expected)) check(j.get<std::string>() == expected);
}

json parse(const std::string& text) {
    auto j = json::parse(text, nullptr, false);
    check(!j.is_discarded());
    return j;
}

void depth_update(FuzzedDataProvider& in) {
    gui::DepthUpdatePayload p;
    const auto levels = in.ConsumeIntegralInRange(0, 4);
    for (int i = 0; i < levels; ++i) {
        tapewell::AggregatedLevel level{any_double(in), in.ConsumeIntegral<std::int64_t>(), {}};
        const auto makers = in.ConsumeIntegralInRange(0, 3);
        for (int m = 0; m < makers; ++m) {
            level.exchanges.emplace_back(in.ConsumeRandomLengthString(16),
                                         in.ConsumeIntegral<std::int64_t>());
        }
        (in.ConsumeBool() ? p.bids : p.asks).push_back(std::move(level));
    }
    p.spread = any_optional(in);
    p.best_bid = any_optional(in);
    p.best_ask = any_optional(in);
    p.update_count = in.ConsumeIntegral<std::uint64_t>();
    p.pressure = any_double(in);
    p.pressure_z = any_optional(in);
    p.cumulative_delta = any_double(in);
    p.upticks = in.ConsumeIntegral<std::uint32_t>();
    p.downticks = in.ConsumeIntegral<std::uint32_t>();

    const json j = parse(gui::to_json(p));
    for (const auto* side : {&p.bids, &p.asks}) {
        const json& out = j[side == &p.bids ? "bids" : "asks"];
        check(out.is_array() && out.size() == side->size());
        for (std::size_t i = 0; i < side->size(); ++i) {
            const auto& level = (*side)[i];
            check_number(out[i]["price"], level.price);
            check(out[i]["total_size"].get<std::int64_t>() == level.total_size);
            check(out[i]["exchanges"].size() == level.exchanges.size());
            for (std::size_t m = 0; m < level.exchanges.size(); ++m) {
                check_text(out[i]["exchanges"][m][0], level.exchanges[m].first);
                check(out[i]["exchanges"][m][1].get<std::int64_t>() == level.exchanges[m].second);
            }
        }
    }
    check_optional(j["spread"], p.spread);
    check_optional(j["best_bid"], p.best_bid);
    check_optional(j["best_ask"], p.best_ask);
    check(j["update_count"].get<std::uint64_t>() == p.update_count);
    check_number(j["pressure"], p.pressure);
    check_optional(j["pressure_z"], p.pressure_z);
    check_number(j["cumulative_delta"], p.cumulative_delta);
    check(j["upticks"].get<std::uint32_t>() == p.upticks);
    check(j["downticks"].get<std::uint32_t>() == p.downticks);
}

void trade_and_company(FuzzedDataProvider& in) {
    gui::TradeUpdate t{in.ConsumeRandomLengthString(16), any_double(in),
                       in.ConsumeIntegral<std::int64_t>(), in.ConsumeRandomLengthString(16)};
    const json trade = parse(gui::to_json(t));
    check_text(trade["time"], t.time);
    check_number(trade["price"], t.price);
    check(trade["size"].get<std::int64_t>() == t.size);
    check_text(trade["exchange"], t.exchange);

    gui::CompanyInfoPayload c{in.ConsumeRandomLengthString(64), in.ConsumeRandomLengthString(32),
                              in.ConsumeRandomLengthString(32)};
    gui::StatePayload s;
    if (in.ConsumeBool()) s.symbol = in.ConsumeRandomLengthString(16);
    s.connected = in.ConsumeBool();
    s.depth = in.ConsumeIntegral<std::uint64_t>();
    s.ibkr_rows = in.ConsumeIntegral<std::int32_t>();
    if (in.ConsumeBool()) s.company_info = c;
    const json state = parse(gui::to_json(s));
    if (s.symbol) {
        check_text(state["symbol"], *s.symbol);
    } else {
        check(state["symbol"].is_null());
    }
    check(state["connected"].get<bool>() == s.connected);
    check(state["depth"].get<std::uint64_t>() == s.depth);
    check(state["ibkr_rows"].get<std::int32_t>() == s.ibkr_rows);
    if (s.company_info) {
        check_text(state["company_info"]["long_name"], c.long_name);
        check_text(state["company_info"]["industry"], c.industry);
        check_text(state["company_info"]["category"], c.category);
    } else {
        check(state["company_info"].is_null());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    if (in.ConsumeBool()) {
        depth_update(in);
    } else {
        trade_and_company(in);
    }
    return 0;
}
