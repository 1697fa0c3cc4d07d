// Market data from the network all the way to the page's text: a fuzzed
// sequence of depth, depth-L2, tick-by-tick and contract-data message bodies,
// each through its decoder, the record conversions, the book, and the
// publishing loop's own steps (ladder, flow metrics, JSON), run at points the
// input chooses and once at the end. Besides not crashing:
//   - every decoded depth record counts once in update_count;
//   - the book holds only rows of positive size at positions 0 .. bound - 1;
//   - a published side is ordered strictly by price, cut to the depth, and
//     holds only finite prices; each level's rows have positive sizes,
//     largest first, and its total is their sum saturated at the int64
//     maximum, so a negative or wrapped total cannot pass;
//   - the flow metrics stay finite with a non-negative pressure, and each
//     publish moves the cumulative delta by at most 1 either way;
//   - every payload is one valid JSON text;
//   - the log lines the book writes are well-formed (one line each, no raw
//     control characters).
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "book.hpp"
#include "fuzz_support.hpp"
#include "ibkr/conversions.hpp"
#include "ibkr/wire.hpp"
#include "lib/payloads.hpp"
#include "lib/publishing.hpp"
#include "log.hpp"
#include "metrics.hpp"

namespace {

using fuzz_support::check;
using tapewell::AggregatedLevel;
using tapewell::DepthBook;
namespace wire = tapewell::ibkr::wire;
namespace gui = tapewell::gui;

void check_json(const std::string& text) {
    check(nlohmann::json::accept(text));
}

void check_side(const std::vector<AggregatedLevel>& levels, std::uint64_t depth, bool descending) {
    check(levels.size() <= depth);
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const auto& level = levels[i];
        check(std::isfinite(level.price));
        check(!level.exchanges.empty() && level.total_size > 0);
        // The total as exact arithmetic would have it, then saturated.
        __int128 sum = 0;
        for (std::size_t k = 0; k < level.exchanges.size(); ++k) {
            const std::int64_t size = level.exchanges[k].second;
            check(size > 0);
            check(k == 0 || level.exchanges[k - 1].second >= size);
            sum += size;
        }
        const __int128 max = std::numeric_limits<std::int64_t>::max();
        check(level.total_size == static_cast<std::int64_t>(sum > max ? max : sum));
        if (i > 0) {
            const auto prev = tapewell::price_key(levels[i - 1].price);
            const auto here = tapewell::price_key(level.price);
            check(descending ? prev > here : prev < here);
        }
    }
}

void check_rows(const DepthBook::Side& rows) {
    check(rows.size() <= static_cast<std::size_t>(DepthBook::kMaxPositions));
    for (const auto& [position, row] : rows) {
        check(position >= 0 && position < DepthBook::kMaxPositions);
        check(row.size > 0);
    }
}

// One publish as the publishing loop does it, and what it must satisfy.
void publish(const DepthBook& book, std::uint64_t depth, tapewell::MetricsTracker& metrics,
             gui::DepthUpdatePayload& payload) {
    check_rows(book.bids());
    check_rows(book.asks());
    gui::snapshot_depth(book, depth, payload);
    check_side(payload.bids, depth, true);
    check_side(payload.asks, depth, false);
    const double delta_before = metrics.cumulative_delta();
    gui::add_flow_metrics(payload, metrics);
    check(std::isfinite(payload.pressure) && payload.pressure >= 0.0);
    check(!payload.pressure_z || std::isfinite(*payload.pressure_z));
    check(std::isfinite(payload.cumulative_delta));
    check(std::abs(payload.cumulative_delta - delta_before) <= 1.0 + 1e-9);
    check(payload.update_count == book.update_count());
    check_json(gui::to_json(payload));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The book's warnings go to memory, not to the terminal, and are checked.
    static tapewell::log::Capture log_lines(false);
    log_lines.clear();

    FuzzedDataProvider in(data, size);
    const int version = in.ConsumeIntegralInRange(100, 200);
    const auto depth = in.ConsumeIntegralInRange<std::uint64_t>(0, 60);
    DepthBook book("FUZZ");
    tapewell::MetricsTracker metrics;
    gui::DepthUpdatePayload payload;
    std::uint64_t applied = 0;

    while (in.remaining_bytes() > 0) {
        const int kind = in.ConsumeIntegralInRange(0, 4);
        if (kind == 4) {
            publish(book, depth, metrics, payload);
            continue;
        }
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
                    check_json(gui::to_json(gui::CompanyInfoPayload{
                        details->long_name, details->industry, details->category}));
                }
                break;
        }
    }

    check(book.update_count() == applied);
    publish(book, depth, metrics, payload);
    // At most one warning per kind of refused record.
    const std::string lines = log_lines.text();
    check(static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n')) <=
          (book.negative_size_count() > 0 ? 1U : 0U) + (book.out_of_range_count() > 0 ? 1U : 0U));
    fuzz_support::check_log_text(lines);
    return 0;
}
