#include "replay/replay.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <utility>

#include "core/book.hpp"
#include "core/log.hpp"
#include "core/metrics.hpp"
#include "core/wire.hpp"
#include "ibkr/conversions.hpp"
#include "ibkr/depth_stream_item.hpp"
#include "ibkr/link_state.hpp"
#include "ibkr/message_router.hpp"
#include "ibkr/price_bands.hpp"
#include "ibkr/stream_notes.hpp"
#include "page/json_writer.hpp"
#include "page/payloads.hpp"
#include "page/publish_events.hpp"
#include "publish/depth_item.hpp"
#include "publish/publisher.hpp"
#include "record/reader.hpp"
#include "replay/recording_source.hpp"
#include "replay/replay_observer.hpp"
#include "session/session_machine.hpp"
#include "session/stream_status.hpp"

namespace tapewell::gui {

void append_event_line(std::string& out, std::string_view name, std::string_view payload_json) {
    out.append("{\"event\":");
    append_json_string(out, name);
    out.append(",\"payload\":");
    out.append(payload_json);
    out.push_back('}');
}

namespace {

namespace wire = ibkr::wire;
using wire::InMsg;

constexpr std::int64_t kPeriodNs =
    std::chrono::duration_cast<std::chrono::nanoseconds>(kPublishPeriod).count();

// Why the connection before an automatic reconnect ended, which a recording
// does not hold (the live session names it).
constexpr const char* kUnrecordedCloseReason =
    "not recorded (replay of the next recorded connection)";

// Request ids a segment remembers as no longer its own, and message kinds
// whose malformed frames are logged: a few, whatever a file holds.
constexpr std::size_t kMaxRetired = 16;
constexpr std::size_t kMaxMalformedKinds = 16;

enum class Phase {
    Lookup,     // the connect's company lookup: the streams have not started
    Streaming,  // the depth loop runs, ticks and publishes
    Ended,      // the depth request was refused or ended: the session is over
};

// One TWS connection of the replay. At namespace scope, not nested in the
// engine, so that its default member initialisers are usable where the
// engine constructs one (clang refuses them inside the enclosing class).
struct Segment {
    record::SegmentHeader h;
    bool is_connect = false;  // a connect (not an automatic reconnect)
    // The depth asked again on the same connection (a depth change): the
    // trade stream, the link state and the metrics go on, nothing is shown.
    bool is_depth_change = false;
    bool clear_before_rows = false;  // a depth change: its first row starts the book again
    Phase phase = Phase::Lookup;
    std::optional<ibkr::CompanyInfoPayload> company;

    // Request ids followed; 0: none. After a resubscribe (1101) the old
    // ids are retired and the next new ones adopted.
    int depth_id = 0;
    int ticks_id = 0;
    bool depth_open = false;
    bool ticks_open = false;
    bool adopt_depth = false;
    bool adopt_ticks = false;
    std::vector<int> retired;  // the latest kMaxRetired

    void retire(int id) {
        if (id == 0 || std::find(retired.begin(), retired.end(), id) != retired.end()) return;
        if (retired.size() == kMaxRetired) retired.erase(retired.begin());
        retired.push_back(id);
    }
    bool is_retired(int id) const {
        return std::find(retired.begin(), retired.end(), id) != retired.end();
    }

    std::int64_t tick_origin = 0;
    std::int64_t next_tick = 0;
    bool ticks_over = false;  // the next tick would be past the largest time

    ibkr::LinkState link;
    // What TWS said about the streams' data, as the live stream tasks keep it.
    ibkr::StreamNotes depth_notes;
    ibkr::StreamNotes trade_notes;
    // The streams' first rows were published (told to the session's rules once).
    bool rows_reported = false;
    // A 1101 resubscribed the streams: the next segment of the same symbol
    // without a lookup holds them (the live session's new requests, on this
    // connection).
    bool resubscribed = false;

    // Recorded ticks (a version 2 file): the streams' records wait here, in
    // order, until the tick that took them in says when they were taken.
    std::deque<std::pair<ibkr::DepthStreamItem, std::int64_t>> depth_waiting;  // + arrival ns
    struct WaitingTrade {
        ibkr::TradeUpdate trade;
        std::int64_t arrival_ns = 0;
        TradePrint print;
    };
    std::deque<WaitingTrade> trades_waiting;
    std::deque<record::PublishTick> ticks_waiting;
    std::uint64_t depth_taken = 0;  // depth items applied in this segment
    // A depth swap tick ran: the loop let go of this segment's depth request
    // (a depth change), and its trades and ticks go on into the next one's.
    bool depth_let_go = false;

    // The session's rules stopped the streams (a resubscribe after 1101, the
    // end of the session): where the loop's stops are recorded, what they
    // decided is carried out at the stop's tick, after the records the loop
    // had taken by then; the records after them were dropped.
    struct AwaitedStop {
        enum class Then { Resubscribe, End } then;
        std::int64_t t = 0;
        SessionStep step;
    };
    std::optional<AwaitedStop> awaited_stop;
};

}  // namespace

struct ReplayEngine::Impl {
    ReplayOptions options;
    EventSink sink;
    ReplayStats stats;
    std::optional<Segment> seg;
    std::optional<record::SegmentHeader> pending;  // a header whose segment has not begun
    bool seen_segment = false;
    // The session's rules (session_machine.hpp), made by each connect.
    std::optional<SessionMachine> machine;
    std::vector<int> malformed_kinds;  // message ids already warned about (the first few)
    // The market rules of the current connection, as the live client keeps
    // them: the ids its lookups asked for (at most kMaxRulesAsked) and the
    // answers that came for them.
    static constexpr std::size_t kMaxRulesAsked = 64;
    std::vector<int> rules_asked;
    std::vector<wire::MarketRule> rules_known;

    // The publish step: the book, metrics, history and trade sides. It goes
    // on across the segments of one symbol, as in the live session.
    Publisher publisher;
    std::string json;
    DepthUpdate row;  // the depth frame being replayed, decoded in place

    // Sees what is applied and published (replay_observer.hpp); none: nobody.
    ReplayObserver* observer = nullptr;
    // The time of the record being replayed: when a book reset it causes happened.
    std::int64_t now_ns = 0;

    std::uint32_t segment_index() const {
        return stats.segments == 0 ? 0 : static_cast<std::uint32_t>(stats.segments - 1);
    }
    void observe_reset(BookReset reset, std::int64_t t) {
        if (observer != nullptr) observer->book_reset(reset, t, segment_index());
    }
    // A row into the publish step, seen by the observer first (with the
    // reset a depth change's first row makes).
    void observe_row(const DepthUpdate& r, std::int64_t t, bool clear_before_rows) {
        if (observer == nullptr) return;
        if (clear_before_rows) observe_reset(BookReset::DepthChange, t);
        observer->depth_row(r, t, segment_index());
    }

    // The recording's time of the record in hand, ms (the feed alert rules'
    // clock between ticks).
    std::int64_t clock_ms = 0;

    Impl(ReplayOptions o, EventSink s)
        : options(o), sink(std::move(s)), publisher({}, {}, o.keep_history) {
        for (const AlertRule& rule : options.alerts) (void)publisher.alerts().add(rule);
        publisher.set_backfill_minutes(options.backfill_minutes);
    }

    // ----- Recorded ticks -------------------------------------------------
    // Whether the current segment's ticks come from the recording.
    bool recorded() const { return seg && seg->h.publish_ticks && options.recorded_ticks; }

    // Records waiting for their tick, at most (a file whose ticks stop
    // coming cannot make the replay hold its whole stream).
    static constexpr std::size_t kMaxWaiting = std::size_t{1} << 20;

    void take_depth(Segment& s) {
        const auto [item, arrival_ns] = std::move(s.depth_waiting.front());
        s.depth_waiting.pop_front();
        if (const auto* r = std::get_if<DepthUpdate>(&item)) {
            observe_row(*r, arrival_ns, s.clear_before_rows);
        } else if (std::holds_alternative<ibkr::DepthReset>(item)) {
            observe_reset(BookReset::TwsReset, arrival_ns);
        }
        (void)apply_depth_item(publisher, item, s.clear_before_rows);
        ++s.depth_taken;
    }

    void take_trade(Segment& s) {
        const Segment::WaitingTrade t = std::move(s.trades_waiting.front());
        s.trades_waiting.pop_front();
        add_trade(t.trade, t.arrival_ns, t.print);
    }

    // A trade into the publish step, and its trade-update unless the
    // publisher refused it, as the live loop does.
    void add_trade(const ibkr::TradeUpdate& trade, std::int64_t arrival_ns,
                   const TradePrint& print) {
        const std::uint64_t refused = publisher.refused_trades();
        const std::optional<TradeSide> side = publisher.add_trade(trade, ms_of(arrival_ns));
        if (!side) {
            if (publisher.refused_trades() != refused) {
                ++stats.trades_refused;
            } else if (machine && publisher.halted() != machine->halted()) {
                carry_out(machine->halt_changed(publisher.halted()));  // a halt print
            }
            return;
        }
        ++stats.trades;
        if (observer != nullptr) {
            observer->trade(ObservedTrade{trade, print, *side, arrival_ns, segment_index()});
        }
        if (listening()) emit(kEventTradeUpdate, to_json(trade, *side));
    }

    // Runs every waiting tick whose records have all arrived, taking them in
    // the order the live loop did.
    void run_recorded_ticks() {
        Segment& s = *seg;
        while (!s.ticks_waiting.empty()) {
            const record::PublishTick& t = s.ticks_waiting.front();
            if (t.depth_records > s.depth_taken + s.depth_waiting.size() ||
                t.trade_depths.size() > s.trades_waiting.size()) {
                return;  // its records are still to come
            }
            for (const std::uint64_t before : t.trade_depths) {
                while (s.depth_taken < before) take_depth(s);
                take_trade(s);
            }
            while (s.depth_taken < t.depth_records) take_depth(s);
            const record::PublishTick done = std::move(s.ticks_waiting.front());
            s.ticks_waiting.pop_front();
            finish_tick(s, done);
        }
        // Past the bound, the oldest records go in without their tick.
        while (s.depth_waiting.size() + s.trades_waiting.size() > kMaxWaiting) {
            if (!s.depth_waiting.empty()) take_depth(s);
            if (!s.trades_waiting.empty()) take_trade(s);
        }
    }

    // A tick whose records are in: it publishes, or, at a depth swap, the
    // loop let go of the depth stream there, dropping the rows it had not
    // taken; the segment's later ticks take trades only.
    void finish_tick(Segment& s, const record::PublishTick& t) {
        switch (t.kind) {
            case record::PublishTick::Kind::Publish:
                publish(t.tick_ns);
                return;
            case record::PublishTick::Kind::DepthSwap:
                s.depth_waiting.clear();
                s.depth_taken = 0;
                s.depth_open = false;
                s.depth_let_go = true;
                return;
            case record::PublishTick::Kind::Stop:
                s.depth_waiting.clear();
                s.trades_waiting.clear();
                s.depth_taken = 0;
                s.depth_open = false;
                s.ticks_open = false;
                settle_stop();
                return;
        }
    }

    // Whether the current segment's stops come from the recording.
    bool stops_recorded() const { return recorded() && seg->h.stop_ticks; }

    // Carries out what the session's rules decided at a stop of the streams.
    void settle_stop() {
        if (!seg || !seg->awaited_stop) return;
        Segment::AwaitedStop stop = std::move(*seg->awaited_stop);
        seg->awaited_stop.reset();
        if (stop.then == Segment::AwaitedStop::Then::Resubscribe) {
            resubscribed(stop.t, stop.step);
        } else {
            end_streams(stop.step);
        }
    }

    // The segment's streams stop here (a resubscribe, the end of the
    // request, of the segment or of the file): the waiting ticks run with
    // what they can have, and what no tick took in is applied and its trades
    // shown, unpublished, as the live loop had done by the time it stopped.
    void drain_recorded() {
        if (!recorded() || !seg) return;
        Segment& s = *seg;
        run_recorded_ticks();
        // Ticks whose records never came (the recording lost them) publish
        // what there is, as close as the file allows to what the live loop did.
        while (!s.ticks_waiting.empty()) {
            const record::PublishTick t = std::move(s.ticks_waiting.front());
            s.ticks_waiting.pop_front();
            for (const std::uint64_t before : t.trade_depths) {
                while (s.depth_taken < before && !s.depth_waiting.empty()) take_depth(s);
                if (!s.trades_waiting.empty()) take_trade(s);
            }
            while (s.depth_taken < t.depth_records && !s.depth_waiting.empty()) take_depth(s);
            finish_tick(s, t);
        }
        while (!s.depth_waiting.empty()) take_depth(s);
        while (!s.trades_waiting.empty()) take_trade(s);
        s.depth_taken = 0;
        settle_stop();  // its tick never came: as close as the file allows
    }

    void add_tick(const record::PublishTick& t) {
        if (pending) open_pending(std::min(pending->started_ns, t.tick_ns));
        now_ns = t.tick_ns;
        if (!recorded() || !seg || seg->phase != Phase::Streaming) return;
        seg->ticks_waiting.push_back(t);
        if (seg->ticks_waiting.size() > kMaxWaiting) seg->ticks_waiting.pop_front();
        run_recorded_ticks();
    }

    static std::int64_t ms_of(std::int64_t ns) { return ns / 1'000'000; }

    // Whether anyone reads the events: without a sink no payload is built.
    bool listening() const { return static_cast<bool>(sink); }
    void emit(std::string_view name, std::string_view payload_json) {
        if (listening()) sink(name, payload_json);
    }

    void show(const SessionStatus& status) {
        feed = feed_state_of(status, feed);
        if (listening()) {
            emit(kEventConnectionStatus,
                 to_json(ConnectionStatusPayload{is_connected(status), seg->h.symbol, seg->h.rows,
                                                 status, std::nullopt}));
        }
        publisher.alerts().on_feed(feed, clock_ms);
        emit_feed_alerts(publisher, sink);
    }
    FeedState feed = FeedState::Idle;

    // What the session's rules say, as far as a replay does it: the book,
    // the statuses, the empty ladder. The streams and the connections are
    // the recording's: they start and end where its segments say.
    void carry_out(const SessionStep& step) {
        if (step.new_book) {
            if (observer != nullptr) {
                observe_reset(*step.new_book == HistoryMark::Resubscribe ? BookReset::Resubscribe
                              : seg->h.symbol_change                     ? BookReset::SymbolChange
                              : seg->is_connect                          ? BookReset::Connect
                                                                         : BookReset::Reconnect,
                              now_ns);
            }
            publisher.begin_book(seg->h.symbol, *step.new_book);
        }
        for (const SessionStatus& status : step.statuses) show(status);
        if (step.empty_ladder) {
            if (listening()) emit(kEventDepthUpdate, to_json(DepthUpdatePayload{}));
            if (observer != nullptr) observer->published(now_ns, DepthUpdatePayload{});
            ++stats.depth_updates;
        }
    }

    // One publish tick at `t`: what the live loop emits.
    void publish(std::int64_t t) {
        const Publisher::Tick out =
            publish_tick(publisher, ms_of(t), options.depth, options.heatmap, json, sink);
        if (out.depth_update) {
            ++stats.depth_updates;
            if (observer != nullptr) observer->published(t, publisher.depth_payload());
            // The stream's first rows are shown (after 1101: live again).
            if (!seg->rows_reported) {
                seg->rows_reported = true;
                machine->rows_published();
                show_if_changed();
            }
        }
    }

    // Every tick of the current segment at or before t.
    void ticks_through(std::int64_t t) {
        Segment& s = *seg;
        if (recorded()) return;  // ticks come from the recording
        if (s.phase != Phase::Streaming || t < s.next_tick || s.ticks_over) return;
        // The first due tick publishes what changed; the ones after it up to
        // t find nothing new (nothing was applied in between).
        publish(s.next_tick);
        const auto next = next_grid_point(s.tick_origin, t);
        s.ticks_over = !next.has_value();
        if (next) s.next_tick = *next;
    }

    // The first origin + k * period after t (t >= origin); nothing when that
    // is past the largest time: recorded times are whatever the file says.
    static std::optional<std::int64_t> next_grid_point(std::int64_t origin, std::int64_t t) {
        constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
        const auto period = static_cast<std::uint64_t>(kPeriodNs);
        const std::uint64_t since =
            static_cast<std::uint64_t>(t) - static_cast<std::uint64_t>(origin);
        const std::uint64_t steps = since / period + 1;
        const std::uint64_t room =
            static_cast<std::uint64_t>(kMax) - static_cast<std::uint64_t>(origin);
        if (steps > room / period) return std::nullopt;
        return static_cast<std::int64_t>(static_cast<std::uint64_t>(origin) + steps * period);
    }

    void start_ticks(std::int64_t origin) {
        seg->tick_origin = origin;
        seg->next_tick = origin;
        seg->ticks_over = false;
    }

    // The lookup is over (answered, failed or given up): the connect shows
    // its company, then "live", and the streams start.
    void start_streams() {
        Segment& s = *seg;
        if (s.phase != Phase::Lookup) return;
        if (s.company) {
            log::ibkr()->info("{}: {} | {} / {}", s.h.symbol, s.company->long_name,
                              s.company->industry, s.company->category);
            if (listening()) emit(kEventCompanyInfo, to_json(*s.company));
        }
        if (s.company && s.company->min_tick > 0) publisher.set_tick(s.company->min_tick);
        if (s.company && s.company->market_rule_id != 0) ask_rule(s.company->market_rule_id);
        s.phase = Phase::Streaming;
        s.depth_id = s.h.depth_req_id;
        s.ticks_id = s.h.ticks_req_id;
        s.depth_open = s.depth_id != 0;
        s.ticks_open = s.ticks_id != 0;
        start_ticks(s.h.started_ns);
        if (s.is_connect) {
            // connect_inner says "live"; its supervisor then corrects it.
            carry_out(machine->streams_started(s.h.rows, s.link));
            show_if_changed();
        } else if (s.is_depth_change) {
            (void)machine->rows_wanted(s.h.rows);  // the new request's first row clears the book
            show_if_changed();
        } else {
            carry_out(machine->reconnected(s.link, s.h.rows));
        }
    }

    // The lookup asked for market rule `id` (live: TwsClient::request_market_rule):
    // once per connection, its answer given to the publish step when it came
    // before the streams started, or at once when the connection has it.
    void ask_rule(int id) {
        const auto known =
            std::find_if(rules_known.begin(), rules_known.end(),
                         [&](const wire::MarketRule& r) { return r.market_rule_id == id; });
        if (known != rules_known.end()) {
            use_rule(*known);
            return;
        }
        if (std::find(rules_asked.begin(), rules_asked.end(), id) == rules_asked.end() &&
            rules_asked.size() < kMaxRulesAsked) {
            rules_asked.push_back(id);
        }
    }

    // The rule's bands for the segment's price grid, checked and logged as
    // the live lookup does (ibkr/company.hpp).
    void use_rule(const wire::MarketRule& rule) {
        const std::string& symbol = seg->h.symbol;
        auto bands = ibkr::price_bands_of(rule);
        if (!bands.ok()) {
            log::ibkr()->warn(
                "{}: market rule {} not used ({}); the price grid is the minimum tick", symbol,
                rule.market_rule_id, bands.error().text);
            return;
        }
        log::ibkr()->info("{}: market rule {}: {}", symbol, rule.market_rule_id,
                          ibkr::describe_bands(*bands));
        publisher.set_price_bands(std::move(bands).value());
    }

    // MARKET_RULE: kept when this connection asked for it; given to the
    // publish step when it is the segment's rule and arrived before the
    // streams started (the live lookup waits for it up to then, and gives up
    // on a later answer).
    void on_market_rule(std::int64_t t, std::string_view payload_bytes, int msg_id) {
        auto rule = wire::decode_market_rule(payload_bytes);
        if (!rule.ok()) {
            malformed(msg_id, rule.error());
            return;
        }
        const int id = rule->market_rule_id;
        if (std::find(rules_asked.begin(), rules_asked.end(), id) == rules_asked.end()) return;
        const bool known =
            std::any_of(rules_known.begin(), rules_known.end(),
                        [&](const wire::MarketRule& r) { return r.market_rule_id == id; });
        if (known) return;  // the live client takes only the first answer of an asked id
        rules_known.push_back(*rule);
        Segment& s = *seg;
        if (s.phase != Phase::Ended && t <= s.h.started_ns && s.company &&
            s.company->market_rule_id == id) {
            use_rule(*rule);
        }
    }

    // Whether `h` is the depth asked again on the connection of the segment
    // `before` (a depth change): a depth change keeps the trade stream and
    // its id and asks depth after it, with no lookup.
    static bool depth_change_of(const Segment& before, const record::SegmentHeader& h) {
        return h.details_req_id == 0 && h.symbol == before.h.symbol && h.ticks_req_id != 0 &&
               h.ticks_req_id == before.ticks_id && h.depth_req_id > h.ticks_req_id &&
               before.phase == Phase::Streaming;
    }

    void open_segment(const record::SegmentHeader& h) {
        ++stats.segments;
        now_ns = h.started_ns;
        if (observer != nullptr) observer->segment(h, segment_index());
        std::optional<Segment> before = std::move(seg);
        seg.emplace();
        Segment& s = *seg;
        s.h = h;
        s.is_depth_change = seen_segment && before && depth_change_of(*before, h);
        if (s.is_depth_change) {
            // Same connection: what TWS said about it and the streams still holds.
            s.link = before->link;
            s.trade_notes = before->trade_notes;
            s.rows_reported = before->rows_reported;
            s.is_connect = false;
            s.clear_before_rows = true;  // as live: at the new request's first row
            if (before->depth_let_go) {
                s.trades_waiting = std::move(before->trades_waiting);
                s.ticks_waiting = std::move(before->ticks_waiting);
            }
            start_streams();
            return;
        }
        if (seen_segment && before && before->resubscribed && h.details_req_id == 0 &&
            h.symbol == before->h.symbol) {
            // The streams the session asked for again after 1101, on the same
            // connection: they started there, into the fresh book.
            s.link = before->link;
            s.phase = Phase::Streaming;
            s.depth_id = h.depth_req_id;
            s.ticks_id = h.ticks_req_id;
            s.depth_open = s.depth_id != 0;
            s.ticks_open = s.ticks_id != 0;
            s.tick_origin = before->tick_origin;
            s.next_tick = before->next_tick;
            s.ticks_over = before->ticks_over;
            return;
        }
        if (seen_segment && before && machine && h.symbol_change) {
            // Another symbol on the same connection: what TWS said of the
            // link still holds; the session's rules switch as live, then
            // the lookup and the streams as a connect's.
            const SessionStep change = machine->change_symbol(h.symbol);
            if (!change.empty()) {
                s.link = before->link;
                s.is_connect = true;
                carry_out(change);
                if (h.details_req_id == 0) start_streams();
                return;
            }
        }
        s.is_connect = !seen_segment || h.details_req_id != 0;
        seen_segment = true;
        if (!h.symbol_change) {
            // A new connection: its client knows no rules yet.
            rules_asked.clear();
            rules_known.clear();
        }
        if (s.is_connect) {
            machine.emplace(h.symbol, SessionMachine::Logs::EndOnly);
            carry_out(machine->connect_begun());
        } else {
            carry_out(machine->connection_lost(kUnrecordedCloseReason));
            carry_out(machine->reconnect_attempt());
        }
        if (!s.is_connect || h.details_req_id == 0) start_streams();
    }

    // The current segment ends at `bound`, the next one's earliest time: its
    // ticks up to there still run (the live loop ran until the connection
    // ended, which was before the next one began).
    void close_segment(std::int64_t bound) {
        if (!seg) return;
        start_streams();  // a lookup cut off by the end of its connection gives up
        drain_recorded();
        ticks_through(bound);
    }

    void open_pending(std::int64_t bound) {
        clock_ms = ms_of(bound);
        const record::SegmentHeader h = std::move(*pending);
        pending.reset();
        // After a depth swap the trade stream and its ticks go on into the
        // new request's segment: nothing of them is drained here.
        if (!(recorded() && seg->depth_let_go && depth_change_of(*seg, h))) close_segment(bound);
        open_segment(h);
    }

    void malformed(int msg_id, const Error& e) {
        ++stats.malformed;
        if (malformed_kinds.size() < kMaxMalformedKinds &&
            std::find(malformed_kinds.begin(), malformed_kinds.end(), msg_id) ==
                malformed_kinds.end()) {
            malformed_kinds.push_back(msg_id);
            log::gui()->warn(
                "Replay: skipping a malformed TWS message (id {}; further ones of this kind are "
                "skipped "
                "silently): {}",
                msg_id, e.text);
        }
    }

    // Whether frames with this request id belong to the depth stream; adopts
    // the first new id after a resubscribe.
    bool is_depth(Segment& s, int req_id) {
        if (!s.depth_open) return false;
        if (s.adopt_depth && req_id != s.ticks_id && !s.is_retired(req_id)) {
            s.depth_id = req_id;
            s.adopt_depth = false;
        }
        return !s.adopt_depth && req_id == s.depth_id;
    }

    bool is_ticks(Segment& s, int req_id) {
        if (!s.ticks_open) return false;
        if (s.adopt_ticks && req_id != s.depth_id && !s.is_retired(req_id)) {
            s.ticks_id = req_id;
            s.adopt_ticks = false;
        }
        return !s.adopt_ticks && req_id == s.ticks_id;
    }

    // Frames to the streams' ids during the lookup mean the lookup is over
    // (live, the streams are requested only after it).
    bool for_streams(const Segment& s, int req_id) const {
        return req_id != 0 && (req_id == s.h.depth_req_id || req_id == s.h.ticks_req_id);
    }

    // Decodes a depth frame into `row`: MARKET_DEPTH_L2 (the busy one) read
    // in place, as the live reader does; the request id, or nothing when
    // the frame does not decode (counted as malformed).
    std::optional<int> decode_depth(std::string_view payload_bytes, int msg_id, int version) {
        if (msg_id == static_cast<int>(InMsg::MarketDepthL2)) {
            wire::DepthRecordView view;
            auto read = wire::decode_market_depth_l2_in_place(payload_bytes, version, view);
            if (!read.ok()) {
                malformed(msg_id, read.error());
                return std::nullopt;
            }
            if (*read) {
                ibkr::depth_update_from(view, row);
                return view.req_id;
            }
            // Not taken for a MARKET_DEPTH_L2 in place: the checked decoder says.
        }
        auto rec = msg_id == static_cast<int>(InMsg::MarketDepthL2)
                       ? wire::decode_market_depth_l2(payload_bytes, version)
                       : wire::decode_market_depth(payload_bytes, version);
        if (!rec.ok()) {
            malformed(msg_id, rec.error());
            return std::nullopt;
        }
        const int req_id = rec->req_id;
        row = ibkr::depth_update_from(std::move(rec).value());
        return req_id;
    }

    void on_depth(std::int64_t t, std::string_view payload_bytes, int msg_id) {
        Segment& s = *seg;
        if (s.phase == Phase::Ended) return;
        const std::optional<int> req_id = decode_depth(payload_bytes, msg_id, s.h.server_version);
        if (!req_id) return;
        if (s.phase == Phase::Lookup) {
            if (!for_streams(s, *req_id)) return;
            start_streams();
        }
        if (!is_depth(s, *req_id)) return;
        ++stats.depth_records;
        if (recorded()) {
            s.depth_waiting.emplace_back(
                ibkr::DepthStreamItem(std::in_place_type<DepthUpdate>, row), t);
            run_recorded_ticks();
            return;
        }
        ticks_through(t);
        observe_row(row, t, s.clear_before_rows);
        apply_depth_row(publisher, row, s.clear_before_rows);
    }

    void on_tick(std::int64_t t, std::string_view payload_bytes, int msg_id) {
        Segment& s = *seg;
        if (s.phase == Phase::Ended) return;
        auto tick = wire::decode_tick_by_tick(payload_bytes, s.h.server_version);
        if (!tick.ok()) {
            malformed(msg_id, tick.error());
            return;
        }
        if (s.phase == Phase::Lookup) {
            if (!for_streams(s, tick->req_id)) return;
            start_streams();
        }
        if (!is_ticks(s, tick->req_id)) return;
        if (!tick->is_trade()) return;  // AllLast is asked for; other kinds are not trades
        TradePrint print{tick->time, tick->special_conditions, (tick->attr_mask & 1) != 0,
                         (tick->attr_mask & 2) != 0};
        if (recorded()) {
            s.trades_waiting.push_back(Segment::WaitingTrade{
                ibkr::trade_update_from(std::move(tick).value()), t, std::move(print)});
            run_recorded_ticks();
            return;
        }
        ticks_through(t);
        add_trade(ibkr::trade_update_from(std::move(tick).value()), t, print);
    }

    // The tick-by-tick request's back-fill: each print a trade, marked
    // backfill, in the frame's order, as the live trade stream hands them on.
    void on_historical_trades(std::int64_t t, std::string_view payload_bytes, int msg_id) {
        Segment& s = *seg;
        if (s.phase == Phase::Ended) return;
        auto past = wire::decode_historical_ticks_last(payload_bytes);
        if (!past.ok()) {
            malformed(msg_id, past.error());
            return;
        }
        if (s.phase == Phase::Lookup) {
            if (!for_streams(s, past->req_id)) return;
            start_streams();
        }
        // A page asked for further back: a request of the streams made after
        // the tick-by-tick one (its answers go to the trade stream live too).
        const bool paged = is_page(s, past->req_id);
        if (!paged && !is_ticks(s, past->req_id)) return;
        if (!recorded()) ticks_through(t);
        for (wire::HistoricalTickLast& tick : past->ticks) {
            TradePrint print{tick.time, tick.special_conditions, (tick.attr_mask & 1) != 0,
                             (tick.attr_mask & 2) != 0};
            ibkr::TradeUpdate trade = ibkr::trade_update_from(std::move(tick));
            trade.paged = paged;
            if (recorded()) {
                s.trades_waiting.push_back(
                    Segment::WaitingTrade{std::move(trade), t, std::move(print)});
            } else {
                add_trade(std::move(trade), t, print);
            }
        }
        if (recorded()) run_recorded_ticks();
    }

    void on_contract_data(std::string_view payload_bytes, int msg_id) {
        Segment& s = *seg;
        if (s.phase != Phase::Lookup) return;
        auto d = wire::decode_contract_data(payload_bytes, s.h.server_version);
        if (!d.ok()) {
            malformed(msg_id, d.error());
            return;
        }
        if (d->req_id != s.h.details_req_id || s.company) return;  // the first record counts
        if (observer != nullptr) observer->contract(*d);
        s.company = ibkr::CompanyInfoPayload{std::move(d->long_name), std::move(d->industry),
                                             std::move(d->category), d->min_tick,
                                             ibkr::exchange_time_zone(d->time_zone_id)};
        if (s.h.server_version >= wire::kVersionMarketRules) {
            s.company->market_rule_id = wire::market_rule_for(*d, ibkr::kRuleExchange).value_or(0);
        }
    }

    void on_contract_data_end(std::string_view payload_bytes, int msg_id) {
        Segment& s = *seg;
        if (s.phase != Phase::Lookup) return;
        auto end = wire::decode_contract_data_end(payload_bytes);
        if (!end.ok()) {
            malformed(msg_id, end.error());
            return;
        }
        if (end->req_id != s.h.details_req_id) return;
        if (!s.company) log::ibkr()->warn("No contract details found for {}", s.h.symbol);
        start_streams();
    }

    // IB lost the subscriptions (1101): the live session subscribes again
    // on the same connection, into a fresh book, under new request ids (the
    // next segment's; without one, the first new ids are adopted).
    void resubscribe(std::int64_t t, const SessionStep& step) {
        if (stops_recorded()) {
            seg->awaited_stop =
                Segment::AwaitedStop{Segment::AwaitedStop::Then::Resubscribe, t, step};
            return;
        }
        drain_recorded();
        resubscribed(t, step);
    }

    // The streams stopped for a resubscribe: the fresh book and the new ids.
    void resubscribed(std::int64_t t, const SessionStep& step) {
        Segment& s = *seg;
        s.depth_notes = {};
        s.trade_notes = {};
        s.rows_reported = false;
        s.resubscribed = true;
        // As live: the fresh book, "resubscribing" and an empty ladder until
        // the new rows.
        carry_out(step);
        s.retire(s.depth_id);
        s.retire(s.ticks_id);
        s.depth_open = s.h.depth_req_id != 0;
        s.ticks_open = s.h.ticks_req_id != 0;
        s.adopt_depth = s.depth_open;
        s.adopt_ticks = s.ticks_open;
        start_ticks(t);
    }

    void on_link_message(std::int64_t t, const wire::ErrorMsg& e) {
        // What TWS says next comes after the stop the session had decided.
        if (seg->awaited_stop) drain_recorded();
        Segment& s = *seg;
        ibkr::apply_tws_message(s.link, e.code, e.message);
        if (s.phase != Phase::Streaming) return;  // shown once the streams start
        ticks_through(t);
        const SessionStep step = machine->resubscribe_if_data_lost(s.link, machine->rows());
        if (!step.empty()) {
            resubscribe(t, step);
        } else {
            show_if_changed();
        }
    }

    // What the page is told for the link and the streams' data, when it changed.
    void show_if_changed() {
        const Segment& s = *seg;
        carry_out(machine->update(s.link, s.depth_notes, s.trade_notes));
    }

    // Which open request an error's id belongs to, as the live reader's
    // table would say.
    ibkr::RequestKind request_of(const Segment& s, int id) const {
        using ibkr::RequestKind;
        if (id <= 0) return RequestKind::None;
        if (s.phase == Phase::Lookup) {
            return id == s.h.details_req_id ? RequestKind::ContractDetails : RequestKind::None;
        }
        if (s.phase != Phase::Streaming) return RequestKind::None;
        if (s.depth_open && !s.adopt_depth && id == s.depth_id) return RequestKind::MarketDepth;
        if (s.ticks_open && !s.adopt_ticks && id == s.ticks_id) return RequestKind::TickByTick;
        if (s.ticks_open && is_page(s, id)) return RequestKind::HistoricalTicks;
        return RequestKind::None;
    }

    // A page asked for further back on behalf of the trade stream: a request
    // made after the tick-by-tick one that is no other request of the
    // streams (its answers and errors go to the trade stream live too).
    static bool is_page(const Segment& s, int id) {
        return !s.adopt_ticks && s.ticks_id != 0 && id > s.ticks_id && id != s.depth_id &&
               !s.is_retired(id);
    }

    // Nothing more of the segment is replayed: the session ended (the
    // session's rules said what the page is told).
    void end_streams(const SessionStep& step) {
        Segment& s = *seg;
        s.phase = Phase::Ended;
        s.depth_open = false;
        s.ticks_open = false;
        carry_out(step);
    }

    void on_error(std::int64_t t, std::string_view payload_bytes, int msg_id) {
        using ibkr::ErrorAction;
        using ibkr::RequestKind;
        Segment& s = *seg;
        if (s.phase == Phase::Ended) return;
        auto e = wire::decode_error(payload_bytes, s.h.server_version);
        if (!e.ok()) {
            malformed(msg_id, e.error());
            return;
        }
        RequestKind request = request_of(s, e->id);
        // A book reset (317) is a depth request's, never a page's: one for a
        // new depth request whose id the replay has not learnt yet (from its
        // first row, or a depth change's) goes as any error of a request not
        // yet known.
        if (request == RequestKind::HistoricalTicks &&
            ibkr::route_error(e->code, RequestKind::MarketDepth).action == ErrorAction::BookReset) {
            request = RequestKind::None;
        }
        ibkr::ErrorRoute route = ibkr::route_error(e->code, request);
        if (route.action == ErrorAction::Link) {
            on_link_message(t, *e);
            return;
        }
        if (s.phase == Phase::Lookup) {
            if (request == RequestKind::ContractDetails &&
                route.action == ErrorAction::RequestEnded) {
                // An error ends a contract-details request: no company-info.
                log::ibkr()->warn("Failed to fetch contract details for {}: {}", s.h.symbol,
                                  ibkr::tws_error_text(e->code, e->message));
                if (route.kind == ErrorKind::NotFound) {
                    // The live connect fails: nothing is requested for the symbol.
                    end_streams(machine->symbol_unknown("Unknown symbol: " + s.h.symbol));
                    return;
                }
                s.company.reset();
                start_streams();
                return;
            }
            if (!for_streams(s, e->id)) {
                on_link_message(t, *e);
                return;
            }
            start_streams();
            request = request_of(s, e->id);
            route = ibkr::route_error(e->code, request);
        }
        if (request == RequestKind::None) {
            on_link_message(t, *e);
            return;
        }
        if (request == RequestKind::HistoricalTicks) {
            // A page refused: the trade stream goes on, and says it once.
            if (route.action == ErrorAction::RequestEnded && !s.trade_notes.older_trades_refused) {
                log::ibkr()->warn("Older trades refused for {}: {}", s.h.symbol,
                                  ibkr::tws_error_text(e->code, e->message));
                s.trade_notes.older_trades_refused = ibkr::older_trades_notice(e->code, e->message);
            }
            ticks_through(t);
            show_if_changed();
            return;
        }
        if (request == RequestKind::TickByTick) {
            if (route.action == ErrorAction::RequestEnded) {
                s.ticks_open = false;
                s.trade_notes.ended_by = e->message;
            } else {
                ibkr::note_tws_message(s.trade_notes, e->code, route.kind, e->message);
            }
            ticks_through(t);
            show_if_changed();
            return;
        }
        ticks_through(t);
        switch (route.action) {
            case ErrorAction::BookReset:
                if (recorded()) {
                    s.depth_waiting.emplace_back(ibkr::DepthReset{}, t);
                    run_recorded_ticks();
                } else {
                    observe_reset(BookReset::TwsReset, t);
                    publisher.clear_book();  // TWS reset its book: every row is stale
                }
                break;
            case ErrorAction::RequestEnded: {
                // The live loop ends on the refusal without publishing; the
                // session's supervisor then ends the session.
                const SessionStep step = machine->depth_ended(ibkr::DepthRefused{
                    e->code, route.kind, e->message, ibkr::tws_error_text(e->code, e->message)});
                if (stops_recorded()) {
                    s.awaited_stop = Segment::AwaitedStop{Segment::AwaitedStop::Then::End, t, step};
                    break;
                }
                drain_recorded();
                end_streams(step);
                break;
            }
            default:  // a notice or a warning: the stream goes on
                ibkr::note_tws_message(s.depth_notes, e->code, route.kind, e->message);
                show_if_changed();
                break;
        }
    }

    void add_frame(std::int64_t t, std::string_view payload_bytes) {
        clock_ms = ms_of(t);
        if (pending) open_pending(std::min(pending->started_ns, t));
        now_ns = t;
        ++stats.frames;
        if (!seg) return;  // a frame before any segment (a Reader refuses such a file)
        auto id = wire::message_id(payload_bytes);
        if (!id.ok()) {
            malformed(-1, id.error());
            return;
        }
        switch (ibkr::route_message(*id)) {
            case ibkr::MessageRole::DepthRow:
                on_depth(t, payload_bytes, *id);
                break;
            case ibkr::MessageRole::Tick:
                on_tick(t, payload_bytes, *id);
                break;
            case ibkr::MessageRole::HistoricalTrades:
                on_historical_trades(t, payload_bytes, *id);
                break;
            case ibkr::MessageRole::ContractData:
                on_contract_data(payload_bytes, *id);
                break;
            case ibkr::MessageRole::ContractDataEnd:
                on_contract_data_end(payload_bytes, *id);
                break;
            case ibkr::MessageRole::Error:
                on_error(t, payload_bytes, *id);
                break;
            case ibkr::MessageRole::MarketRule:
                on_market_rule(t, payload_bytes, *id);
                break;
            case ibkr::MessageRole::HandshakeRepeat:
            case ibkr::MessageRole::CurrentTime:   // the live probe's answers: no state
            case ibkr::MessageRole::DisplayGroup:  // the linked group: its changes are segments
            case ibkr::MessageRole::Unused:
                break;  // not a message the session uses
        }
    }

    void add_header(const record::SegmentHeader& h) {
        // A segment with no frame at all still begins (and ends) here.
        if (pending) open_pending(pending->started_ns);
        pending = h;
    }

    void finish() {
        if (pending) open_pending(pending->started_ns);
        if (!seg) return;
        start_streams();
        if (recorded()) {
            drain_recorded();  // the live session published nothing after its last tick
            return;
        }
        // The last tick: a live session that went on would have published it.
        if (seg->phase == Phase::Streaming) publish(seg->next_tick);
    }
};

ReplayEngine::ReplayEngine(ReplayOptions options, EventSink sink)
    : impl_(std::make_unique<Impl>(options, std::move(sink))) {}
ReplayEngine::~ReplayEngine() = default;

void ReplayEngine::add(const record::SegmentHeader& header) {
    impl_->add_header(header);
}
void ReplayEngine::add(std::int64_t arrival_ns, std::string_view payload) {
    impl_->add_frame(arrival_ns, payload);
}
void ReplayEngine::add(const record::Record& r) {
    if (const auto* f = std::get_if<record::Frame>(&r)) {
        impl_->add_frame(f->arrival_ns, f->payload);
    } else if (const auto* t = std::get_if<record::PublishTick>(&r)) {
        impl_->add_tick(*t);
    } else {
        impl_->add_header(std::get<record::SegmentHeader>(r));
    }
}

void ReplayEngine::add(const record::RecordView& r) {
    if (const auto* f = std::get_if<record::FrameView>(&r)) {
        impl_->add_frame(f->arrival_ns, f->payload);
    } else if (const auto* t = std::get_if<record::PublishTick>(&r)) {
        impl_->add_tick(*t);
    } else {
        impl_->add_header(std::get<record::SegmentHeader>(r));
    }
}

void ReplayEngine::observe(ReplayObserver* observer) {
    impl_->observer = observer;
}

void ReplayEngine::finish() {
    impl_->finish();
}
const ReplayStats& ReplayEngine::stats() const {
    return impl_->stats;
}
const Publisher& ReplayEngine::publisher() const {
    return impl_->publisher;
}

namespace {

// Replays what a RecordingSource cuts from the input.
class Driver {
    auto add() {
        return [this](const record::RecordView& r) { engine_.add(r); };  // each record at once
    }

  public:
    Driver(const ReplayOptions& options, EventSink sink) : engine_(options, std::move(sink)) {}

    ReplayResult replay_bytes(std::string_view bytes) {
        for (std::size_t at = 0; at < bytes.size(); at += RecordingSource::kReadPiece) {
            if (!source_.feed(bytes.substr(at, RecordingSource::kReadPiece), add())) break;
        }
        source_.finish(add());
        return done();
    }

    ReplayResult replay_file(const std::string& path) {
        source_.read_file(path, add());
        return done();
    }

  private:
    ReplayResult done() {
        ReplayResult result = std::move(source_.outcome());
        finish_replay(engine_, result);
        return result;
    }

    RecordingSource source_;
    ReplayEngine engine_;
};

}  // namespace

ReplayResult replay_bytes(std::string_view bytes, const ReplayOptions& options, EventSink sink) {
    return Driver(options, std::move(sink)).replay_bytes(bytes);
}

ReplayResult replay_file(const std::string& path, const ReplayOptions& options, EventSink sink) {
    return Driver(options, std::move(sink)).replay_file(path);
}

std::vector<std::string> replay_lines(std::string_view bytes, const ReplayOptions& options,
                                      ReplayResult* result) {
    std::vector<std::string> lines;
    ReplayResult r =
        replay_bytes(bytes, options, [&](std::string_view name, std::string_view json) {
            std::string line;
            append_event_line(line, name, json);
            lines.push_back(std::move(line));
        });
    if (result != nullptr) *result = std::move(r);
    return lines;
}

void warn_cut_short(const std::string& path, const ReplayResult& result) {
    log::gui()->warn(
        "{} is cut short at offset {} (the recording program ended while writing): its last, "
        "incomplete chunk was skipped",
        path, result.offset);
}

}  // namespace tapewell::gui
