#include "tws-sim/trade_ticks.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "tws-sim/depth_streams.hpp"
#include "tws-sim/sim_asio.hpp"
#include "tws-sim/symbols.hpp"

namespace tapewell::sim {

namespace wire = ibkr::wire;

void TradeTicks::subscribe(SimLink& link, const wire::TickByTickRequest& r, int type,
                           std::int64_t start_price_cents, std::int64_t units_per_dollar) {
    const std::uint64_t seed = mix_seed(ctx_.opt.seed, r.contract.symbol, 2 * ordinal_++ + 1);
    auto t = std::make_shared<TbtSub>(ctx_.server.io(), seed, start_price_cents, units_per_dollar);
    t->req_id = r.req_id;
    t->symbol = r.contract.symbol;
    t->tick_type = type;
    link.tbt.push_back(t);
    ctx_.board.publish([&](SimState& st) {
        t->index = st.tick_by_tick.size();
        SubscriptionInfo info = new_subscription_info(link, r.req_id, t->symbol, ctx_.market);
        info.tick_type = r.tick_type;
        st.tick_by_tick.push_back(std::move(info));
    });
    ctx_.server.log()->info("connection {}: tick-by-tick {} {} for {}", link.id(), r.req_id,
                            r.tick_type, t->symbol);
    int wanted = r.number_of_ticks;
    if (const auto& most = ctx_.opt.scenarios.backfill_prints;
        most && *most < std::uint64_t(wanted)) {
        wanted = static_cast<int>(*most);
    }
    if (r.number_of_ticks > 0 && type <= 2) send_backfill(link, *t, wanted, seed);
    ctx_.server.spawn(pump(shared_sim_link(link), t), "tick-by-tick stream");
}

void TradeTicks::send_backfill(SimLink& link, const TbtSub& t, int wanted, std::uint64_t seed) {
    // The market before the connect: a walk of its own from the start price,
    // told backwards, so that the newest print is at the price the book
    // starts at. One print per 1/trade_rate seconds, the newest a second
    // before now, in whole seconds as TWS sends them.
    const int n = std::min(wanted, kMaxBackfillPrints);
    DepthModel past(seed ^ 0x9e3779b97f4a7c15ULL, t.own.best_bid(), 10, t.own.units_per_dollar());
    std::vector<Change> scratch;
    wire::HistoricalTicksLast m;
    m.req_id = t.req_id;
    m.done = true;
    m.ticks.resize(static_cast<std::size_t>(n));
    const double rate = ctx_.opt.trade_rate > 0 ? ctx_.opt.trade_rate : 1.0;
    const std::int64_t now_s = unix_ms() / 1000;
    for (int age = 0; age < n; ++age) {
        scratch.clear();
        past.step(scratch);
        const TradePrint p = past.next_trade();
        wire::HistoricalTickLast& tick = m.ticks[static_cast<std::size_t>(n - 1 - age)];
        tick.time = now_s - 1 - static_cast<std::int64_t>(age / rate);
        tick.attr_mask = p.attr_mask;
        tick.price = past.price(p.price_cents);
        tick.size = static_cast<double>(p.size);
        tick.exchange = std::string(trade_venues()[p.venue]);
        tick.special_conditions = std::string(p.conditions);
    }
    link.send(wire::encode_historical_ticks_last(m));
    ctx_.server.log()->info("connection {}: tick-by-tick {} back-fill of {} prints", link.id(),
                            t.req_id, n);
}

void TradeTicks::send_history(SimLink& link, const wire::HistoricalTicksRequest& r,
                              std::int64_t end_s, std::int64_t day_start_s,
                              std::int64_t start_price_cents, std::int64_t units_per_dollar) {
    // A walk of its own per page (seeded by symbol and end), so the same
    // request gets the same answer.
    const std::uint64_t seed =
        mix_seed(ctx_.opt.seed, r.contract.symbol, static_cast<std::uint64_t>(end_s) * 2);
    DepthModel past(seed, start_price_cents, 10, units_per_dollar);
    const double rate = ctx_.opt.trade_rate > 0 ? ctx_.opt.trade_rate : 1.0;
    const int most = std::min(r.number_of_ticks, kMaxBackfillPrints);
    std::vector<Change> scratch;
    std::vector<wire::HistoricalTickLast> newest_first;
    // The day's prints are on one grid from its start, print k at
    // day_start_s + floor(k / rate), so pages of different ends agree; the
    // newest before `end_s` is print `top`.
    const auto top =
        static_cast<std::int64_t>(std::ceil(static_cast<double>(end_s - day_start_s) * rate)) - 1;
    for (std::int64_t k = top; k >= 0 && top - k < most; --k) {
        const std::int64_t time =
            day_start_s + static_cast<std::int64_t>(static_cast<double>(k) / rate);
        scratch.clear();
        past.step(scratch);
        const TradePrint p = past.next_trade();
        wire::HistoricalTickLast tick;
        tick.time = time;
        tick.attr_mask = p.attr_mask;
        tick.price = past.price(p.price_cents);
        tick.size = static_cast<double>(p.size);
        tick.exchange = std::string(trade_venues()[p.venue]);
        tick.special_conditions = std::string(p.conditions);
        newest_first.push_back(std::move(tick));
    }
    wire::HistoricalTicksLast m;
    m.req_id = r.req_id;
    m.done = true;
    m.ticks.assign(std::make_move_iterator(newest_first.rbegin()),
                   std::make_move_iterator(newest_first.rend()));
    link.send(wire::encode_historical_ticks_last(m));
    ctx_.server.log()->info("connection {}: historical ticks {} up to {}: {} prints", link.id(),
                            r.req_id, r.end, m.ticks.size());
}

std::shared_ptr<TbtSub> TradeTicks::find(SimLink& link, int req_id) {
    return find_active(link.tbt, req_id);
}

std::size_t TradeTicks::active(const std::vector<std::shared_ptr<Link>>& links) {
    return count_active(links, &SimLink::tbt);
}

void TradeTicks::cancel(SimLink& link, TbtSub& t) {
    t.stop();
    ctx_.board.publish([&](SimState& st) { st.tick_by_tick[t.index].active = false; });
    ctx_.server.log()->info("connection {}: tick-by-tick {} cancelled", link.id(), t.req_id);
    if (ctx_.opt.scenarios.malformed_every && ctx_.market.flowing()) {
        // One last print, as if it was already in flight.
        link.send(wire::encode_tick_by_tick(lone_print(t.req_id, t.own.price(t.own.best_bid()))));
    }
}

void TradeTicks::forget(SimLink& link, std::vector<std::size_t>& ended) {
    for (auto& t : link.tbt) {
        if (!t->active) continue;
        t->stop();
        ended.push_back(t->index);
    }
}

asio::awaitable<void> TradeTicks::pump(std::shared_ptr<SimLink> c, std::shared_ptr<TbtSub> t) {
    const double rate = ctx_.opt.trade_rate;
    if (rate <= 0) co_return;
    const auto period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
    std::vector<Change> scratch;
    const std::uint64_t halt_after = ctx_.opt.scenarios.halt_after;
    std::uint64_t halted_for = 0;  // print periods left in a halt
    // TWS's halt and resumption: a print at price 0, size 0; the halt with
    // the past-limit bit.
    auto halt_print = [&](bool halted) {
        ibkr::wire::TickByTick tick = lone_print(t->req_id, 0.0);
        tick.tick_type = t->tick_type;
        tick.size = 0;
        tick.attr_mask = halted ? 1 : 0;
        tick.exchange.clear();
        tick.special_conditions.clear();
        c->send(wire::encode_tick_by_tick(tick));
    };
    while (t->active && c->open()) {
        t->timer.expires_after(period);
        co_await t->timer.async_wait(kTuple);
        if (!t->active || !c->can_send() || !ctx_.market.flowing()) continue;
        if (c->backlog() > kMaxBacklog) continue;
        if (halted_for > 0) {
            if (--halted_for == 0) {
                halt_print(false);
                ctx_.server.log()->info("connection {}: tick-by-tick {} resumed (halt)", c->id(),
                                        t->req_id);
            }
            continue;
        }
        send_tick(*c, *t, scratch);
        if (halt_after != 0 && t->trades_sent + 1 == halt_after && t->tick_type <= 2) {
            halt_print(true);
            halted_for = halt_after;
            ctx_.server.log()->info("connection {}: tick-by-tick {} halted after {} trades (halt)",
                                    c->id(), t->req_id, halt_after);
        }
        // trades-end: this subscription's trades stop for good.
        if (ctx_.schedule.trades_ended(++t->trades_sent)) {
            ctx_.server.log()->info(
                "connection {}: tick-by-tick {} ended after {} trades (trades-end)", c->id(),
                t->req_id, t->trades_sent);
            co_return;
        }
    }
}

void TradeTicks::send_tick(SimLink& link, TbtSub& t, std::vector<Change>& scratch) {
    // Prints follow the depth book of the same symbol on this connection
    // when there is one, so the tape and the ladder agree.
    DepthModel* model = nullptr;
    for (auto& s : link.depth) {
        if (s->active && s->symbol == t.symbol) model = &s->model;
    }
    if (!model) {
        scratch.clear();
        t.own.step(scratch);
        model = &t.own;
    }
    wire::TickByTick tick;
    tick.req_id = t.req_id;
    tick.tick_type = t.tick_type;
    tick.time = unix_ms() / 1000;
    if (t.tick_type <= 2) {
        const TradePrint p = model->next_trade();
        tick.price = model->price(p.price_cents);
        tick.size = static_cast<double>(p.size);
        tick.attr_mask = p.attr_mask;
        tick.exchange = std::string(trade_venues()[p.venue]);
        tick.special_conditions = std::string(p.conditions);
    } else if (t.tick_type == 3) {
        tick.bid_price = model->price(model->best_bid());
        tick.ask_price = model->price(model->best_ask());
        tick.bid_size = static_cast<double>(model->visible(Side::Bid).front().size);
        tick.ask_size = static_cast<double>(model->visible(Side::Ask).front().size);
    } else {
        tick.mid_point = model->price(model->best_bid() + model->best_ask()) / 2.0;
    }
    link.send(wire::encode_tick_by_tick(tick));
    const int id = link.id();
    ctx_.board.publish([&](SimState& st) {
        ++st.tick_by_tick[t.index].records_sent;
        ++st.trades_sent;
        for (auto& ci : st.connections) {
            if (ci.id == id) ++ci.trades_sent;
        }
    });
}

}  // namespace tapewell::sim
