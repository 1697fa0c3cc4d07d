// Market data from the network all the way to the page's text: a fuzzed
// sequence of depth, depth-L2, tick-by-tick and contract-data message bodies
// (arbitrary bytes, or depth records the input describes field by field and
// the server codec encodes), each through its decoder, the record
// conversions, the book, and the publishing loop's own steps (ladder, flow
// metrics, JSON), run at points the input chooses and once at the end; TWS's
// book reset (317) clears the book between them. Besides not crashing:
//   - after every record the book holds exactly the rows of a plain model
//     (a std::map of rows per side, with the book's refusals: a negative
//     size, a position outside 0 .. kMaxPositions - 1), its refusal counts
//     are the model's, and its ladder is the model's rows with a finite
//     price grouped by price key, ordered, cut to the depth, each level's
//     price one of its rows' prices and its pairs exactly its rows;
//   - the best bid and ask are the model's highest / lowest finite prices,
//     and the first level of each ladder is at the best price's key;
//   - MARKET_DEPTH_L2 payloads also go through the depth stream's in-place
//     decode into a row reused from record to record, as the live reader
//     does, into a second book that must stay equal to the first;
//   - every decoded depth record counts once in update_count;
//   - the book holds only rows of positive size at positions 0 .. bound - 1;
//   - a published side is ordered strictly by price, cut to the depth, and
//     holds only finite prices; each level's rows have positive sizes,
//     largest first, and its total is their sum saturated at the int64
//     maximum, so a negative or wrapped total cannot pass;
//   - the flow metrics stay finite with a non-negative pressure, and each
//     publish moves the cumulative delta by at most 1 either way;
//   - every payload is one valid JSON text;
//   - the same records go through the publish step (gui::Publisher) too,
//     whose book must stay equal to the first; trades (tick-by-tick bodies
//     of arbitrary bytes, or ones the input describes, sizes at the int64
//     extremes and at the publisher's bound included) go through it as the
//     live loop and the replay take them: a size outside 0 .. kMaxTradeSize
//     is refused and counted, and vol_delta, each publish tick's column, the
//     volume profile and the history are those of a plain model of the
//     taken trades in 128-bit arithmetic (vol_delta the sum of their sizes
//     signed by side, the volume per price and side);
//   - the log lines the books and the publisher write are well-formed (one
//     line each, no raw control characters), at most one per kind of refused
//     record and book, and exactly one for refused trades when there were any.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "core/book.hpp"
#include "core/log.hpp"
#include "core/metrics.hpp"
#include "core/wire.hpp"
#include "fuzz/fuzz_support.hpp"
#include "ibkr/conversions.hpp"
#include "page/payloads.hpp"
#include "publish/publisher.hpp"
#include "wire_server/wire_server.hpp"

namespace {

using fuzz_support::check;
using fuzz_support::same;
using tapewell::AggregatedLevel;
using tapewell::DepthBook;
using tapewell::DepthOperation;
using tapewell::DepthSide;
using tapewell::DepthUpdate;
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

// The book as the plainest code has it: a sorted map of rows per side.
struct ModelRow {
    std::string market_maker;
    double price = 0;
    std::int64_t size = 0;
};
using ModelSide = std::map<std::int32_t, ModelRow>;

struct Model {
    ModelSide bids;
    ModelSide asks;
    std::uint64_t negative = 0;
    std::uint64_t out_of_range = 0;

    void apply(const DepthUpdate& u) {
        ModelSide& side = u.side == DepthSide::Bid ? bids : asks;
        if (u.operation == DepthOperation::Delete || u.size == 0) {
            side.erase(u.position);
        } else if (u.size < 0) {
            ++negative;
        } else if (u.position < 0 || u.position >= DepthBook::kMaxPositions) {
            ++out_of_range;
        } else {
            side[u.position] = ModelRow{u.market_maker.str(), u.price, u.size};
        }
    }
};

void check_same_rows(const DepthBook::Side& book, const ModelSide& model) {
    check(book.size() == model.size());
    for (const auto& [position, row] : model) {
        const tapewell::DepthRow* held = book.find(position);
        check(held != nullptr && held->market_maker == row.market_maker &&
              same(held->price, row.price) && held->size == row.size);
    }
}

void check_same_books(const DepthBook& a, const DepthBook& b) {
    check(a.update_count() == b.update_count());
    check(a.negative_size_count() == b.negative_size_count());
    check(a.out_of_range_count() == b.out_of_range_count());
    for (const bool bids : {true, false}) {
        const DepthBook::Side& rows_a = bids ? a.bids() : a.asks();
        const DepthBook::Side& rows_b = bids ? b.bids() : b.asks();
        check(rows_a.size() == rows_b.size());
        for (const auto& [position, row] : rows_a) {
            const tapewell::DepthRow* other = rows_b.find(position);
            check(other != nullptr && other->market_maker == row.market_maker &&
                  same(other->price, row.price) && other->size == row.size);
        }
    }
}

// The ladder of one side from the model: rows with a finite price grouped by
// price key, levels in key order, cut to `depth`.
void check_ladder(const std::vector<AggregatedLevel>& levels, const ModelSide& model,
                  std::uint64_t depth, bool descending) {
    std::map<std::int64_t, std::vector<const ModelRow*>> by_key;
    for (const auto& [position, row] : model) {
        if (std::isfinite(row.price)) by_key[tapewell::price_key(row.price)].push_back(&row);
    }
    std::vector<std::int64_t> keys;
    for (const auto& [key, rows] : by_key) keys.push_back(key);
    if (descending) std::reverse(keys.begin(), keys.end());
    if (keys.size() > depth) keys.resize(static_cast<std::size_t>(depth));
    check(levels.size() == keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const auto& rows = by_key[keys[i]];
        const AggregatedLevel& level = levels[i];
        check(tapewell::price_key(level.price) == keys[i]);
        using Pair = std::pair<std::string, std::int64_t>;
        std::vector<Pair> want;
        bool price_of_a_row = false;
        __int128 sum = 0;
        for (const ModelRow* r : rows) {
            want.emplace_back(r->market_maker, r->size);
            price_of_a_row = price_of_a_row || r->price == level.price;
            sum += r->size;
        }
        check(price_of_a_row);
        const __int128 max = std::numeric_limits<std::int64_t>::max();
        check(level.total_size == static_cast<std::int64_t>(sum > max ? max : sum));
        std::vector<Pair> got = level.exchanges;
        for (std::size_t k = 1; k < got.size(); ++k) check(got[k - 1].second >= got[k].second);
        std::sort(want.begin(), want.end());
        std::sort(got.begin(), got.end());
        check(got == want);
    }
}

std::optional<double> model_best(const ModelSide& model, bool highest) {
    std::optional<double> best;
    for (const auto& [position, row] : model) {
        if (!std::isfinite(row.price)) continue;
        if (!best || (highest ? row.price > *best : row.price < *best)) best = row.price;
    }
    return best;
}

void check_best(std::optional<double> got, std::optional<double> want,
                const std::vector<AggregatedLevel>& ladder, std::uint64_t depth) {
    check(got.has_value() == want.has_value() && (!got || *got == *want));
    check(ladder.empty() == (!got || depth == 0));
    if (got && !ladder.empty()) {
        check(tapewell::price_key(ladder.front().price) == tapewell::price_key(*got));
    }
}

// The book against the model after one record.
void check_against_model(const DepthBook& book, const Model& model, std::uint64_t depth) {
    check_same_rows(book.bids(), model.bids);
    check_same_rows(book.asks(), model.asks);
    check(book.negative_size_count() == model.negative &&
          book.out_of_range_count() == model.out_of_range);
    const auto bids = DepthBook::aggregate(book.bids(), depth, true);
    const auto asks = DepthBook::aggregate(book.asks(), depth, false);
    check_ladder(bids, model.bids, depth, true);
    check_ladder(asks, model.asks, depth, false);
    check_best(book.best_bid(), model_best(model.bids, true), bids, depth);
    check_best(book.best_ask(), model_best(model.asks, false), asks, depth);
}

// A depth record the input describes: mostly the values that matter (a few
// positions, prices that share a key or not, sizes at the edges of the
// conversion), sometimes any value.
wire::DepthRecord describe_record(FuzzedDataProvider& in) {
    static constexpr double kPrices[] = {10.0,
                                         10.00004,
                                         10.00006,
                                         10.01,
                                         9.99,
                                         25.10001,
                                         25.10004,
                                         25.10006,
                                         0.0,
                                         -1.5,
                                         1e300,
                                         -1e300,
                                         std::numeric_limits<double>::quiet_NaN(),
                                         std::numeric_limits<double>::infinity()};
    static constexpr double kSizes[] = {100,
                                        300,
                                        200,
                                        1,
                                        0,
                                        -5,
                                        12.9,
                                        -0.5,
                                        1e20,
                                        -1e20,
                                        9.3e18,
                                        4.6e18,
                                        std::numeric_limits<double>::quiet_NaN()};
    wire::DepthRecord r;
    r.req_id = 1;
    r.position =
        in.ConsumeBool() ? in.ConsumeIntegralInRange(-1, 12) : in.ConsumeIntegral<std::int32_t>();
    r.market_maker = in.ConsumeRandomLengthString(40);
    r.operation = in.ConsumeIntegralInRange(0, 3);
    r.side = in.ConsumeIntegralInRange(0, 2);
    r.price = in.ConsumeBool() ? in.PickValueInArray(kPrices) : in.ConsumeFloatingPoint<double>();
    r.size = in.ConsumeBool() ? in.PickValueInArray(kSizes) : in.ConsumeFloatingPoint<double>();
    r.is_smart_depth = true;
    return r;
}

// A tick-by-tick trade the input describes: mostly prices that share a grid
// price or not and sizes at the edges of the conversion and of the
// publisher's bound, sometimes any value.
wire::TickByTick describe_trade(FuzzedDataProvider& in) {
    static constexpr double kPrices[] = {
        10.0,   10.01, 10.02, 9.99,  10.004,
        10.006, 0.0,   -1.5,  1e300, std::numeric_limits<double>::quiet_NaN(),
        -1e18,  1e15};
    static constexpr double kSizes[] = {
        100,          0,       1,       -1,   -0.5,  999'999'999.9,
        1e9,          1e9 + 1,
        2147483647.0,  // TWS's unset marker: NaN, so 0
        4.6e18,       9.3e18,  -9.3e18, 1e20, -1e20, std::numeric_limits<double>::quiet_NaN()};
    wire::TickByTick t;
    t.req_id = 1;
    t.tick_type = in.ConsumeIntegralInRange(1, 2);
    t.time = in.ConsumeIntegralInRange<std::int64_t>(0, 4'000'000'000);
    t.price = in.ConsumeBool() ? in.PickValueInArray(kPrices) : in.ConsumeFloatingPoint<double>();
    t.size = in.ConsumeBool() ? in.PickValueInArray(kSizes) : in.ConsumeFloatingPoint<double>();
    t.exchange = "ARCA";
    return t;
}

// The publish step's trades as the plainest code has them, in 128-bit
// arithmetic that no sum of int64 sizes can overflow.
struct TradeModel {
    using Wide = __int128;
    struct Taken {
        std::int64_t price_ticks;
        std::int64_t size;
        gui::TradeSide side;
    };
    Wide vol_delta = 0;
    std::uint64_t refused = 0;
    std::vector<Taken> pending;                          // since the last column
    std::map<std::int64_t, std::array<Wide, 3>> volume;  // in columns: tick -> buy, sell, other

    static std::size_t slot(gui::TradeSide side) {
        return side == gui::TradeSide::Buy ? 0 : side == gui::TradeSide::Sell ? 1 : 2;
    }
};

bool fits(__int128 v) {
    return v >= std::numeric_limits<std::int64_t>::min() &&
           v <= std::numeric_limits<std::int64_t>::max();
}

// One trade into the publisher, as the live loop and the replay hand it, and
// into the model.
void add_trade(gui::Publisher& publisher, TradeModel& model, const wire::TickByTick& tick,
               std::int64_t now_ms) {
    const tapewell::ibkr::TradeUpdate trade = tapewell::ibkr::trade_update_from(tick);
    const bool halted_before = publisher.halted();
    const auto side = publisher.add_trade(trade, now_ms);
    const bool refused = trade.size < 0 || trade.size > gui::kMaxTradeSize;
    // A halt print (price 0, size 0, past limit), or while halted the
    // resumption: no trade, the halt turns.
    const bool halt_print =
        !refused && trade.price == 0 && trade.size == 0 && (trade.past_limit || halted_before);
    check(side.has_value() == !(refused || halt_print));
    if (halt_print) {
        check(publisher.halted() != halted_before);
    } else if (refused) {
        ++model.refused;
    } else {
        if (*side == gui::TradeSide::Buy) model.vol_delta += trade.size;
        if (*side == gui::TradeSide::Sell) model.vol_delta -= trade.size;
        if (const auto ticks = publisher.grid().to_ticks(trade.price)) {
            model.pending.push_back({*ticks, trade.size, *side});
        }
        check_json(gui::to_json(trade, *side));
    }
    check(publisher.refused_trades() == model.refused);
    check(fits(model.vol_delta) && publisher.vol_delta() == model.vol_delta);
}

// The profile against the model's volume, in the profile's buckets.
void check_profile(const gui::VolumeProfile& profile, const TradeModel& model) {
    const std::int64_t width = profile.ticks_per_bucket();
    check(width >= 1);
    std::map<std::int64_t, std::array<__int128, 3>> want;
    for (const auto& [tick, by_side] : model.volume) {
        std::int64_t key = tick / width;
        if (tick % width != 0 && tick < 0) --key;
        for (std::size_t i = 0; i < 3; ++i) {
            if (by_side[i] > 0) want[key * width][i] += by_side[i];
        }
    }
    check(profile.buckets().size() == want.size());
    for (const auto& [key, volume] : profile.buckets()) {
        const auto it = want.find(key);
        check(it != want.end());
        const auto& [buy, sell, other] = it->second;
        check(fits(buy) && fits(sell) && fits(other));
        check(volume.buy == buy && volume.sell == sell && volume.other == other);
    }
}

// One publish tick of the publisher: the column holds exactly the trades
// taken since the previous one, which then count in the profile.
void tick_publisher(gui::Publisher& publisher, TradeModel& model, std::int64_t now_ms,
                    std::uint64_t depth) {
    const gui::Publisher::Tick out = publisher.tick(now_ms, depth);
    if (out.depth_update) check(publisher.depth_payload().vol_delta == publisher.vol_delta());
    check(out.column || model.pending.empty());
    if (out.column) {
        const auto& trades = publisher.column().trades;
        check(trades.size() == model.pending.size());
        for (std::size_t i = 0; i < trades.size(); ++i) {
            const auto& want = model.pending[i];
            check(trades[i].price_ticks == want.price_ticks && trades[i].size == want.size &&
                  trades[i].side == want.side);
            model.volume[want.price_ticks][TradeModel::slot(want.side)] += want.size;
        }
        model.pending.clear();
    }
    check_profile(publisher.profile(), model);
}

// The history's trades against the model: the same volume at every price.
void check_history(const gui::BookHistory& history, const TradeModel& model) {
    std::map<std::int64_t, std::array<__int128, 3>> held;
    history.scan(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                 [&](const gui::HistoryColumn& c) {
                     for (const auto& t : c.trades) {
                         check(t.size >= 0 && t.size <= gui::kMaxTradeSize);
                         held[t.price_ticks][TradeModel::slot(t.side)] += t.size;
                     }
                     return true;
                 });
    check(history.dropped_columns() > 0 || held == model.volume);
}

// One publish as the publishing loop does it, and what it must satisfy.
void publish(const DepthBook& book, std::uint64_t depth, tapewell::MetricsTracker& metrics,
             gui::DepthUpdatePayload& payload) {
    check_rows(book.bids());
    check_rows(book.asks());
    gui::snapshot_depth(book, depth, payload);
    check_side(payload.bids, depth, true);
    check_side(payload.asks, depth, false);
    check(payload.bids == DepthBook::aggregate(book.bids(), depth, true));
    check(payload.asks == DepthBook::aggregate(book.asks(), depth, false));
    check(payload.best_bid == book.best_bid() && payload.best_ask == book.best_ask());
    check(payload.spread.has_value() == (payload.best_bid && payload.best_ask));
    check(!payload.spread || same(*payload.spread, *payload.best_ask - *payload.best_bid));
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
    // The books' warnings go to memory, not to the terminal, and are checked.
    static tapewell::log::Capture log_lines(false);
    log_lines.clear();

    FuzzedDataProvider in(data, size);
    const int version = in.ConsumeIntegralInRange(100, 200);
    const auto depth = in.ConsumeIntegralInRange<std::uint64_t>(0, 60);
    DepthBook book("FUZZ");
    DepthBook in_place_book("FUZZ");
    DepthUpdate reused_row;  // the live reader's row, reused from record to record
    Model model;
    tapewell::MetricsTracker metrics;
    gui::DepthUpdatePayload payload;
    std::uint64_t applied = 0;
    // The publish step, fed the same records and the trades.
    gui::Publisher publisher("FUZZ");
    TradeModel trades;
    std::int64_t now_ms = 1'765'000'000'000;
    // A US stock's market rule, or none: the grid is fixed by the first price
    // (a band's increment, else the default tick) and never changes after.
    const bool banded = in.ConsumeBool();
    if (banded) publisher.set_price_bands({{0, 0.0001}, {1, 0.01}});
    std::optional<double> fixed_tick;
    const auto check_grid = [&] {
        if (!publisher.grid_fixed()) return check(!fixed_tick.has_value());
        const double tick = publisher.grid().tick();
        if (fixed_tick) return check(tick == *fixed_tick);
        check(tick == gui::PriceGrid::kDefaultTick || (banded && tick == 0.0001));
        fixed_tick = tick;
    };

    // One depth payload into both books and the model.
    const auto apply_depth = [&](std::string_view body, bool l2) {
        auto record = l2 ? wire::decode_market_depth_l2(body, version)
                         : wire::decode_market_depth(body, version);
        wire::DepthRecordView view;
        const auto read = l2 ? wire::decode_market_depth_l2_in_place(body, version, view)
                             : tapewell::Result<bool>(false);
        check(!l2 || (read.ok() && *read) == record.ok());
        if (!record) return;
        const DepthUpdate update = tapewell::ibkr::depth_update_from(std::move(*record));
        book.apply(update);
        model.apply(update);
        publisher.apply(update);
        if (l2) {
            tapewell::ibkr::depth_update_from(view, reused_row);
            check(reused_row.position == update.position &&
                  reused_row.market_maker == update.market_maker &&
                  reused_row.operation == update.operation && reused_row.side == update.side &&
                  same(reused_row.price, update.price) && reused_row.size == update.size);
            in_place_book.apply(reused_row);
        } else {
            in_place_book.apply(update);
        }
        ++applied;
        check_against_model(book, model, depth);
        check_same_books(book, in_place_book);
        check_same_books(book, publisher.book());
    };

    while (in.remaining_bytes() > 0) {
        const int kind = in.ConsumeIntegralInRange(0, 7);
        now_ms += 50;  // the arrival times of trades and the publish ticks
        switch (kind) {
            case 0:
            case 1:
                apply_depth(in.ConsumeRandomLengthString(512), kind == 1);
                break;
            case 2:
            case 3: {
                const wire::DepthRecord r = describe_record(in);
                auto frame = kind == 3 ? wire::encode_market_depth_l2(version, r)
                                       : wire::encode_market_depth(r);
                if (frame) apply_depth(std::string_view(*frame).substr(4), kind == 3);
                break;
            }
            case 4: {
                // Arbitrary bytes, or a trade the input describes through the
                // codec, as TWS would send it.
                const bool described = in.ConsumeBool();
                std::string body;
                if (described) {
                    auto frame = wire::encode_tick_by_tick(describe_trade(in));
                    if (!frame) break;
                    body = frame->substr(4);
                } else {
                    body = in.ConsumeRandomLengthString(512);
                }
                auto tick = wire::decode_tick_by_tick(body, version);
                check(!described || (tick.ok() && tick->is_trade()));
                if (!tick) break;
                check_json(gui::to_json(tapewell::ibkr::trade_update_from(*tick)));
                if (tick->is_trade()) add_trade(publisher, trades, *tick, now_ms);
                break;
            }
            case 5:
                if (auto details =
                        wire::decode_contract_data(in.ConsumeRandomLengthString(512), version)) {
                    check_json(gui::to_json(gui::CompanyInfoPayload{
                        details->long_name, details->industry, details->category}));
                }
                break;
            case 6:
                publish(book, depth, metrics, payload);
                tick_publisher(publisher, trades, now_ms, depth);
                break;
            default:
                // TWS reset its book (317): every row goes, the count stays.
                book.clear();
                in_place_book.clear();
                publisher.clear_book();
                model.bids.clear();
                model.asks.clear();
                check_against_model(book, model, depth);
                break;
        }
        check_grid();
    }

    check(book.update_count() == applied);
    check_same_books(book, in_place_book);
    check_same_books(book, publisher.book());
    publish(book, depth, metrics, payload);
    tick_publisher(publisher, trades, now_ms, depth);
    check_history(publisher.history(), trades);
    // At most one warning per kind of refused record and book; exactly one
    // for refused trades (one book: no reconnect here) when there were any.
    const std::string lines = log_lines.text();
    const auto warned = [](const DepthBook& b) {
        return (b.negative_size_count() > 0 ? 1U : 0U) + (b.out_of_range_count() > 0 ? 1U : 0U);
    };
    const std::size_t trade_lines = trades.refused > 0 ? 1U : 0U;
    check(static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n')) <=
          warned(book) + warned(in_place_book) + warned(publisher.book()) + trade_lines);
    std::size_t trade_warnings = 0;
    for (auto at = lines.find("Dropping trades"); at != std::string::npos;
         at = lines.find("Dropping trades", at + 1)) {
        ++trade_warnings;
    }
    check(trade_warnings == trade_lines);
    fuzz_support::check_log_text(lines);
    return 0;
}
