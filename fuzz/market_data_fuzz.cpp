// Market data from the network all the way to the page's text: a fuzzed
// sequence of depth, depth-L2, tick-by-tick and contract-data message bodies,
// each through its decoder, the record conversions, the book, and then the
// publishing loop's own steps (ladder, flow metrics, JSON). Besides not
// crashing:
//   - every decoded depth record counts once in update_count;
//   - a published side is ordered strictly by price, cut to the depth, and
//     holds only finite prices and positive sizes;
//   - every payload is one valid JSON text.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>

#include "book.hpp"
#include "fuzz_support.hpp"
#include "ibkr/conversions.hpp"
#include "ibkr/wire.hpp"
#include "metrics.hpp"
#include "lib/payloads.hpp"
#include "lib/publishing.hpp"

namespace {

using fuzz_support::check;
using tapewell::AggregatedLevel;
using tapewell::DepthBook;
namespace wire = tapewell::ibkr::wire;
namespace gui = tapewell::gui;

void check_json(const std::string& text) { check(nlohmann::json::accept(text)); }

void check_side(const std::vector<AggregatedLevel>& levels, std::uint64_t depth, bool descending) {
    check(levels.size() <= depth);
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const auto& level = levels[i];
        check(std::isfinite(level.price));
        check(!level.exchanges.empty() && level.total_size != 0);
        if (i > 0) {
            const auto prev = tapewell::price_key(levels[i - 1].price);
            const auto here = tapewell::price_key(level.price);
            check(descending ? prev > here : prev < here);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const int version = in.ConsumeIntegralInRange(100, 200);
    const auto depth = in.ConsumeIntegralInRange<std::uint64_t>(0, 60);
    DepthBook book("FUZZ");
    tapewell::MetricsTracker metrics;
    std::uint64_t applied = 0;

    while (in.remaining_bytes() > 0) {
        const int kind = in.ConsumeIntegralInRange(0, 3);
        const std::string body = in.ConsumeRandomLengthString(512);
        switch (kind) {
            case 0:
            case 1: {
                auto record = kind == 0 ? wire::decode_market_depth(body, version)
                                        : wire::decode_market_depth_l2(body, version);
                if (record) {
                    book.apply(tapewell::ibkr::depth_update_from(std::move(*record)));
                    ++applied;
                }
                break;
            }
            case 2:
                if (auto tick = wire::decode_tick_by_tick(body, version)) {
                    check_json(gui::to_json(tapewell::ibkr::trade_update_from(std::move(*tick))));
                }
                break;
            default:
                if (auto details = wire::decode_contract_data(body, version)) {
                    check_json(gui::to_json(gui::CompanyInfoPayload{details->long_name, details->industry,
                                                                    details->category}));
                }
                break;
        }
    }

    check(book.update_count() == applied);
    // The publishing loop's own steps: ladder snapshot, metrics, then JSON.
    gui::DepthUpdatePayload payload;
    gui::snapshot_depth(book, depth, payload);
    check_side(payload.bids, depth, true);
    check_side(payload.asks, depth, false);
    gui::add_flow_metrics(payload, metrics);
    check(payload.update_count == book.update_count());
    check_json(gui::to_json(payload));
    return 0;
}
