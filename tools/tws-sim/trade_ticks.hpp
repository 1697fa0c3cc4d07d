// The tick-by-tick subscriptions of the simulated market: a print every
// 1/SimOptions::trade_rate seconds while market data flows (held back while
// more than kMaxBacklog bytes wait unsent). Prints follow the depth book of
// the same symbol on the same connection when there is one, so the tape and
// the ladder agree; else the subscription's own model. Last and AllLast
// give trades, BidAsk the best quotes, MidPoint their middle; a Last or
// AllLast request with numberOfTicks first gets that many past prints (at
// most 1,000) as one HISTORICAL_TICKS_LAST. trades-end stops a subscription
// after N prints. Everything runs on the simulator's
// thread.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tws-sim/depth_model.hpp"
#include "tws-sim/sim_context.hpp"
#include "wire_server/wire_server.hpp"

namespace tapewell::sim {

struct TbtSub {
    TbtSub(asio::io_context& io, std::uint64_t seed, std::int64_t price,
           std::int64_t units_per_dollar)
        : own(seed, price, 10, units_per_dollar), timer(io) {}

    int req_id = 0;
    std::size_t index = 0;  // into SimState::tick_by_tick
    std::string symbol;
    int tick_type = 2;  // the wire's: 1 Last, 2 AllLast, 3 BidAsk, 4 MidPoint
    DepthModel own;     // the price when no depth subscription of the symbol runs here
    bool active = true;
    std::uint64_t trades_sent = 0;  // for trades-end
    asio::steady_timer timer;

    // Ends it: no more prints.
    void stop() {
        active = false;
        timer.cancel();
    }
};

class TradeTicks {
  public:
    explicit TradeTicks(SimContext& ctx) : ctx_(ctx) {}

    // A new subscription of tick type `type` (1..4) to `start_price_cents`:
    // published, then its prints.
    void subscribe(SimLink& link, const ibkr::wire::TickByTickRequest& r, int type,
                   std::int64_t start_price_cents, std::int64_t units_per_dollar);
    // The live subscription of that request id on the link, or nullptr.
    static std::shared_ptr<TbtSub> find(SimLink& link, int req_id);
    // Subscriptions not ended, over every link.
    static std::size_t active(const std::vector<std::shared_ptr<Link>>& links);
    // Ends a subscription (cancelled by the client).
    void cancel(SimLink& link, TbtSub& t);
    // Ends every live subscription of the link (1101) and appends their
    // SimState::tick_by_tick indexes to `ended`.
    static void forget(SimLink& link, std::vector<std::size_t>& ended);

    // Answers reqHistoricalTicks of TRADES up to `end_s`: the market's older
    // prints at its trade rate, the newest before `end_s`, none
    // before `day_start_s` (an empty answer there), at most the request's
    // numberOfTicks and kMaxBackfillPrints, oldest first, as one
    // HISTORICAL_TICKS_LAST.
    void send_history(SimLink& link, const ibkr::wire::HistoricalTicksRequest& r,
                      std::int64_t end_s, std::int64_t day_start_s, std::int64_t start_price_cents,
                      std::int64_t units_per_dollar);

    // The most prints a back-fill holds (TWS's numberOfTicks limit).
    static constexpr int kMaxBackfillPrints = 1000;

  private:
    // Answers numberOfTicks: the last prints before now, as one
    // HISTORICAL_TICKS_LAST, before any live one.
    void send_backfill(SimLink& link, const TbtSub& t, int wanted, std::uint64_t seed);
    asio::awaitable<void> pump(std::shared_ptr<SimLink> link, std::shared_ptr<TbtSub> t);
    void send_tick(SimLink& link, TbtSub& t, std::vector<Change>& scratch);

    SimContext& ctx_;
    std::uint64_t ordinal_ = 0;  // subscriptions made, for their seeds
};

}  // namespace tapewell::sim
