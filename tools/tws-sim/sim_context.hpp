// What the parts of the simulated market share (sim_market.hpp puts them
// together): a connection with the market's state per connection (SimLink),
// whether market data flows (MarketLinks), and the context each part is
// built with (SimContext). Everything here lives on the simulator's thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tws-sim/api_server.hpp"
#include "tws-sim/link.hpp"
#include "tws-sim/scenario_schedule.hpp"
#include "tws-sim/sim_options.hpp"
#include "tws-sim/sim_state.hpp"

namespace tapewell::sim {

// Unsent bytes beyond which a paced stream (depth or trades) waits.
inline constexpr std::size_t kMaxBacklog = 4 << 20;

struct DepthSub;  // depth_streams.hpp
struct TbtSub;    // trade_ticks.hpp

// A connection of the simulated market.
struct SimLink : Link {
    using Link::Link;

    std::vector<std::shared_ptr<DepthSub>> depth;  // every depth subscription, ended ones too
    std::vector<std::shared_ptr<TbtSub>> tbt;      // every tick-by-tick subscription
    ConnectionCount counts;                        // its depth records, for the scenarios
    std::uint64_t garbage = 0;                     // malformed frames sent: their kinds rotate
    std::size_t firehose_next = 0;                 // round robin over firehose subscriptions
    std::vector<int> ignored_ids;                  // unknown message ids already logged
    // Display-group subscriptions: request id -> group.
    std::vector<std::pair<int, int>> group_subs;
};

// The simulated market makes every link a SimLink.
inline SimLink& sim_link(Link& link) {
    return static_cast<SimLink&>(link);
}
inline std::shared_ptr<SimLink> shared_sim_link(Link& link) {
    return std::static_pointer_cast<SimLink>(link.shared_from_this());
}

// A print of 100 shares on NYSE at `price` (dollars), stamped now: the trade
// the malformed-frame scenarios send outside a paced stream.
inline ibkr::wire::TickByTick lone_print(int req_id, double price) {
    ibkr::wire::TickByTick tick;
    tick.req_id = req_id;
    tick.tick_type = 2;
    tick.time = unix_ms() / 1000;
    tick.price = price;
    tick.size = 100;
    tick.exchange = "NYSE";
    return tick;
}

// The active subscription of one list of a link (SimLink::depth or ::tbt)
// with this request id, or null.
template <class Sub>
std::shared_ptr<Sub> find_active(const std::vector<std::shared_ptr<Sub>>& subs, int req_id) {
    for (const auto& s : subs) {
        if (s->active && s->req_id == req_id) return s;
    }
    return nullptr;
}

// How many subscriptions of one kind are active over all links: `list` is
// &SimLink::depth or &SimLink::tbt.
template <class Sub>
std::size_t count_active(const std::vector<std::shared_ptr<Link>>& links,
                         std::vector<std::shared_ptr<Sub>> SimLink::*list) {
    std::size_t n = 0;
    for (const auto& l : links) {
        for (const auto& s : sim_link(*l).*list) {
            if (s->active) ++n;
        }
    }
    return n;
}

// Market data as TWS sees it. It flows only while none of these holds: IB
// lost (1100, until 1101/1102), the TWS-server link broken (2110, until
// 1101/1102 or a 2104), a market farm broken (2103, until its 2104).
struct MarketLinks {
    bool ib_lost = false;
    bool server_broken = false;
    std::vector<std::string> broken_farms;
    std::uint64_t data_lost = 0;  // 1101s sent

    bool flowing() const { return !ib_lost && !server_broken && broken_farms.empty(); }
    bool farm_broken(std::string_view farm) const {
        return std::find(broken_farms.begin(), broken_farms.end(), farm) != broken_farms.end();
    }
};

// A new subscription's row on the state board: its connection, request,
// symbol and the 1101s sent before it; the caller adds what is its kind's own.
inline SubscriptionInfo new_subscription_info(const Link& link, int req_id, std::string symbol,
                                              const MarketLinks& market) {
    SubscriptionInfo info;
    info.connection = link.id();
    info.req_id = req_id;
    info.symbol = std::move(symbol);
    info.data_lost_before = market.data_lost;
    return info;
}

// The run-wide events (ScenarioEvent::Silent and after) that a depth record
// brought due, for the market to act on; `link` sent the record.
class RunEvents {
  public:
    virtual void on_run_events(SimLink& link, DueEvents due) = 0;

  protected:
    ~RunEvents() = default;
};

struct SimContext {
    ApiServer& server;  // io, log, spawn, send_error (counted in SimState::errors_sent)
    const SimOptions& opt;
    SimStateBoard& board;
    const MarketLinks& market;
    ScenarioSchedule& schedule;
    RunEvents& run_events;
};

}  // namespace tapewell::sim
