#include "tws-sim/depth_streams.hpp"

#include <algorithm>
#include <chrono>

#include "tws-sim/sim_asio.hpp"
#include "tws-sim/symbols.hpp"
#include "tws-sim/tws_texts.hpp"

namespace tapewell::sim {

namespace wire = ibkr::wire;

namespace {

std::string_view venue_name(std::uint8_t v) {
    return depth_venues()[v];
}

wire::DepthRecord to_record(const DepthSub& s, const Change& ch) {
    wire::DepthRecord rec;
    rec.req_id = s.req_id;
    rec.position = ch.position;
    rec.market_maker = std::string(venue_name(ch.quote.venue));
    rec.operation = static_cast<int>(ch.op);
    rec.side = static_cast<int>(ch.side);
    rec.price = s.model.price(ch.quote.price_cents);
    rec.size = static_cast<double>(ch.quote.size);
    rec.is_smart_depth = s.smart;
    return rec;
}

// An update of the best row of a side as it stands: a record a client can
// take at any time without harm.
Change best_row(const DepthSub& s, Side side) {
    return {side, 0, Op::Update, s.model.visible(side).front()};
}

}  // namespace

void apply_change(SimBook& book, const Change& c, std::int64_t units_per_dollar) {
    auto& rows = c.side == Side::Bid ? book.bids : book.asks;
    const auto pos = static_cast<std::size_t>(c.position);
    if (c.op == Op::Delete) {
        if (pos + 1 == rows.size()) rows.pop_back();
        return;
    }
    if (pos >= rows.size()) rows.resize(pos + 1);
    auto& row = rows[pos];
    row.position = c.position;
    row.price = dollars(c.quote.price_cents, units_per_dollar);
    row.size = static_cast<double>(c.quote.size);
    const auto mm = venue_name(c.quote.venue);
    if (row.market_maker != mm) row.market_maker.assign(mm);
}

// --- subscriptions ----------------------------------------------------------

void DepthStreams::subscribe(SimLink& link, const wire::MktDepthRequest& r,
                             std::int64_t start_price_cents, std::int64_t units_per_dollar,
                             int rows) {
    const auto& log = ctx_.server.log();
    const std::uint64_t seed = mix_seed(ctx_.opt.seed, r.contract.symbol, 2 * ordinal_++);
    auto s = std::make_shared<DepthSub>(ctx_.server.io(), seed, start_price_cents, rows,
                                        units_per_dollar);
    s->req_id = r.req_id;
    s->symbol = r.contract.symbol;
    s->smart = r.smart_depth;
    s->paused = ctx_.opt.scenarios.stall_depth;
    link.depth.push_back(s);
    ctx_.board.publish([&](SimState& st) {
        s->index = st.depth.size();
        SubscriptionInfo info = new_subscription_info(link, r.req_id, s->symbol, ctx_.market);
        info.rows = rows;
        info.paused = s->paused;
        st.depth.push_back(std::move(info));
    });
    log->info("connection {}: depth {} for {} ({} rows{})", link.id(), r.req_id, s->symbol, rows,
              r.smart_depth ? ", smart" : "");
    if (s->smart) send_2152(link, *s);
    if (ctx_.market.flowing()) {
        begin(link, s);
    } else {
        s->stream_due = true;
        log->info("connection {}: depth {} waits for market data to flow", link.id(), r.req_id);
    }
}

std::shared_ptr<DepthSub> DepthStreams::find(SimLink& link, int req_id) {
    return find_active(link.depth, req_id);
}

std::size_t DepthStreams::active(const std::vector<std::shared_ptr<Link>>& links) {
    return count_active(links, &SimLink::depth);
}

// The whole book as inserts, then the stream.
void DepthStreams::begin(SimLink& link, const std::shared_ptr<DepthSub>& s) {
    s->stream_due = false;
    send_book(link, *s);
    if (ctx_.opt.firehose) {
        s->firehose.build(
            s->model, [&](const Change& ch) { return encode(link, *s, ch); }, *ctx_.server.log());
        link.wake();
    } else {
        ctx_.server.spawn(pump(shared_sim_link(link), s), "depth stream");
    }
}

void DepthStreams::cancel(SimLink& link, DepthSub& s) {
    s.stop();
    ctx_.board.publish([&](SimState& st) { st.depth[s.index].active = false; });
    ctx_.server.log()->info("connection {}: depth {} cancelled", link.id(), s.req_id);
    if (ctx_.opt.scenarios.malformed_every && ctx_.market.flowing()) {
        // A record that was already on its way when the cancel came in.
        link.send(encode(link, s, best_row(s, Side::Bid)));
    }
}

void DepthStreams::reset(SimLink& link, DepthSub& s) {
    if (!link.can_send() || !s.active || s.exhausted || !ctx_.market.flowing()) return;
    ctx_.server.send_error(link, s.req_id, 317, kText317);
    s.queued.clear();
    s.queued_pos = 0;
    s.counts.since_reset = 0;
    ctx_.board.publish([&](SimState& st) {
        auto& info = st.depth[s.index];
        info.book = SimBook{};
        ++info.resets;
    });
    send_book(link, s);
}

void DepthStreams::pause(SimLink& link, DepthSub& s, bool paused) {
    s.paused = paused;
    s.wake.cancel();
    link.wake();
    ctx_.board.publish([&](SimState& st) { st.depth[s.index].paused = paused; });
}

void DepthStreams::resume(const std::vector<std::shared_ptr<Link>>& links) {
    for (auto& l : std::vector(links)) {
        SimLink& link = sim_link(*l);
        for (auto& s : std::vector(link.depth)) {
            if (!ctx_.market.flowing()) return;
            if (!s->active || !link.can_send()) continue;
            if (s->stream_due) begin(link, s);
            s->wake.cancel();
        }
        link.wake();
    }
}

void DepthStreams::forget(SimLink& link, std::vector<std::size_t>& ended) {
    for (auto& s : link.depth) {
        if (!s->active) continue;
        s->stop();
        ended.push_back(s->index);
    }
}

// --- records ----------------------------------------------------------------

Result<std::string> DepthStreams::encode(const SimLink& link, const DepthSub& s,
                                         const Change& ch) const {
    const auto rec = to_record(s, ch);
    return s.smart ? wire::encode_market_depth_l2(link.version, rec)
                   : wire::encode_market_depth(rec);
}

// The model's whole visible book as inserts from position 0. These are not
// streamed records: the subscription's scenario counts start after them, and
// the run's events wait for the whole book.
void DepthStreams::send_book(SimLink& link, DepthSub& s) {
    std::vector<Change> inserts;
    s.model.snapshot_inserts(inserts);
    for (const auto& ch : inserts) {
        if (!link.can_send() || !s.active || s.exhausted) return;
        emit(link, s, ch, RecordKind::BookInsert);
    }
    ctx_.run_events.on_run_events(link, ctx_.schedule.after_book(link.counts));
}

void DepthStreams::emit(SimLink& link, DepthSub& s, const Change& ch, RecordKind kind) {
    link.send(encode(link, s, ch));
    records_sent(link, s, 1, kind,
                 [&](SimBook& book) { apply_change(book, ch, s.model.units_per_dollar()); });
}

asio::awaitable<void> DepthStreams::pump(std::shared_ptr<SimLink> c, std::shared_ptr<DepthSub> s) {
    const double rate = ctx_.opt.depth_rate;
    if (rate <= 0) co_return;
    const auto period = std::max<Clock::duration>(
        std::chrono::milliseconds(1),
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate)));
    const MarketLinks& market = ctx_.market;
    asio::steady_timer timer(ctx_.server.io());
    auto base = Clock::now();
    std::uint64_t done = 0;
    while (s->active && c->open()) {
        if (s->paused || s->exhausted || !c->can_send() || !market.flowing()) {
            s->wake.expires_at(Clock::time_point::max());
            co_await s->wake.async_wait(kTuple);
            base = Clock::now();
            done = 0;
            continue;
        }
        timer.expires_after(period);
        co_await timer.async_wait(kTuple);
        if (!s->active || !c->can_send() || s->paused || s->exhausted || !market.flowing())
            continue;
        if (c->backlog() > kMaxBacklog) {
            // The client is not reading: hold back instead of buffering without end.
            base = Clock::now();
            done = 0;
            continue;
        }
        const double elapsed = std::chrono::duration<double>(Clock::now() - base).count();
        auto due = static_cast<std::uint64_t>(elapsed * rate);
        if (due > done + 10000) {  // after a long stall, do not catch up in one burst
            base = Clock::now();
            done = 0;
            due = 1;
        }
        while (done < due && s->active && c->can_send() && !s->paused && !s->exhausted &&
               market.flowing()) {
            if (s->queued_pos == s->queued.size()) {
                s->queued.clear();
                s->queued_pos = 0;
                s->model.step(s->queued);
                continue;
            }
            const Change ch = s->queued[s->queued_pos++];
            emit(*c, *s, ch, RecordKind::Streamed);
            ++done;
        }
    }
}

// --- scenarios ----------------------------------------------------------------

void DepthStreams::at_session_start(SimLink& link) {
    connection_events(link, nullptr, ctx_.schedule.at_session_start(link.counts));
}

void DepthStreams::after_records(SimLink& link, DepthSub& s, RecordKind kind) {
    using enum ScenarioEvent;
    DueEvents due = ctx_.schedule.after_record(s.counts, link.counts, kind);
    if (!due) return;
    if (due.has(CountReached)) s.exhausted = true;
    if (due.has(DepthEnd)) {
        // The subscription's depth stops for good; nothing else does.
        s.counts.depth_ended = true;
        s.exhausted = true;
        ctx_.board.publish([&](SimState& st) { st.depth[s.index].finished = true; });
        ctx_.server.log()->info("connection {}: depth {} ended after {} records (depth-end)",
                                link.id(), s.req_id, s.counts.sent);
    }
    if (due.has(Malformed)) send_garbage(link, s);
    if (due.has(Notice)) send_2152(link, s);
    if (due.has(Reset)) {
        reset(link, s);
        // The book went out again and moved the counts: the connection's
        // and the run's events are read again.
        due = ctx_.schedule.after_record(s.counts, link.counts, kind);
    }
    connection_events(link, &s, due);
    if (kind == RecordKind::Streamed) ctx_.run_events.on_run_events(link, due.from(Silent));
}

// `s` is the subscription whose record was just sent (none at session start).
void DepthStreams::connection_events(SimLink& link, const DepthSub* s, DueEvents due) {
    using enum ScenarioEvent;
    if (!link.can_send()) return;
    const auto& log = ctx_.server.log();
    if (due.has(Oversize)) {
        link.counts.oversized = true;
        log->info("connection {}: sending a length prefix over the maximum", link.id());
        std::string bytes("\x01\x00\x00\x00", 4);
        bytes += std::to_string(msg_id(wire::InMsg::MarketDepthL2));
        bytes.append(
            "\0"
            "1\0",
            3);
        link.send_raw(bytes);
        link.mute();
        return;
    }
    if (due.has(DropMidFrame)) {
        link.counts.dropped = true;
        const Result<std::string> frame =
            s ? encode(link, *s, best_row(*s, Side::Bid))
              : wire::encode_error_msg(link.version, {-1, 2107, kText2107, "", unix_ms()});
        if (frame) {
            log->info("connection {}: closing in the middle of a frame", link.id());
            link.send_raw(std::string_view(*frame).substr(0, frame->size() / 2));
        }
        link.finish();
        return;
    }
    if (due.has(StreamEnd)) {
        log->info("connection {}: closing after {} depth records", link.id(), link.counts.sent);
        link.finish();
    }
}

// One whole, well-framed frame that a client must skip without losing its
// place: kinds rotate per connection.
void DepthStreams::send_2152(SimLink& link, const DepthSub& s) {
    ctx_.server.send_error(link, s.req_id, 2152,
                           ctx_.opt.scenarios.missing_permissions ? kText2152Missing : kText2152);
}

void DepthStreams::send_garbage(SimLink& link, const DepthSub& s) {
    const std::uint64_t kind = link.garbage++ % 5;
    const bool smart_field = link.version >= wire::kVersionSmartDepth;
    const int stray_id = 900000 + static_cast<int>(link.garbage);
    switch (kind) {
        case 0: {  // a message id no client knows
            wire::FrameWriter w("UNKNOWN");
            w.put(kUnknownMsg).put(1).put("not a real message").put(42);
            link.send(std::move(w).finish());
            break;
        }
        case 1: {  // depth for a request id never made
            wire::DepthRecord rec = to_record(s, best_row(s, Side::Ask));
            rec.req_id = stray_id;
            link.send(wire::encode_market_depth_l2(link.version, rec));
            break;
        }
        case 2: {  // a trade for a request id never made
            link.send(
                wire::encode_tick_by_tick(lone_print(stray_id, s.model.price(s.model.best_bid()))));
            break;
        }
        case 3: {  // depth for the live request with a price that is no number
            wire::FrameWriter w("MARKET_DEPTH_L2");
            w.put(msg_id(wire::InMsg::MarketDepthL2))
                .put(1)
                .put(s.req_id)
                .put(0)
                .put("NSDQ")
                .put(1)
                .put(1)
                .put("18x.25")
                .put(100);
            if (smart_field) w.put(true);
            link.send(std::move(w).finish());
            break;
        }
        default: {  // depth for the live request with a size that is no number
            wire::FrameWriter w("MARKET_DEPTH_L2");
            w.put(msg_id(wire::InMsg::MarketDepthL2))
                .put(1)
                .put(s.req_id)
                .put(0)
                .put("ARCA")
                .put(1)
                .put(0)
                .put("187.26")
                .put("1O0");
            if (smart_field) w.put(true);
            link.send(std::move(w).finish());
            break;
        }
    }
}

}  // namespace tapewell::sim
