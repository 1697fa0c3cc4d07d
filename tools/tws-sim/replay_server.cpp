#include "tws-sim/replay_server.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "core/log.hpp"
#include "tws-sim/api_server.hpp"
#include "tws-sim/sim_asio.hpp"
#include "tws-sim/tws_texts.hpp"
#include "wire_server/wire_server.hpp"

namespace tapewell::sim {

namespace wire = ibkr::wire;

namespace {

// The longest wait between two frames the pace keeps (a recording with a
// gap of days still replays, just not with that gap).
constexpr std::int64_t kMaxGapNs = std::int64_t{24} * 3600 * 1'000'000'000;

bool same_symbol(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) ==
                      std::toupper(static_cast<unsigned char>(y));
           });
}

// A connection of the replay: its request ids and its own replay.
struct ReplayLink : Link {
    using Link::Link;

    ClientIds ids;
    bool depth_active = false;
    bool ticks_active = false;
    bool ticks_caught_up = false;  // this pass's passed trades were sent on the trades request

    // The replay of this connection: the next timeline frame, the clock.
    bool playing = false;
    bool ended = false;
    std::size_t cursor = 0;
    std::optional<std::size_t> catchup;  // trades in [catchup, cursor) still to send
    Clock::time_point t0;                // when the pace began
    std::int64_t r0 = 0;                 // the recording's time at t0
    bool encode_error_logged = false;
};

ReplayLink& replay_link(Link& link) {
    return static_cast<ReplayLink&>(link);
}

}  // namespace

struct ReplayServer::Impl final : ApiServer {
    explicit Impl(ReplayServer& o)
        : ApiServer(log::get(log::kTargetSim), o.options_.max_version, o.options_.accounts),
          owner(o),
          opt(o.options_),
          rec(*o.recording_) {}

    ReplayServer& owner;
    const ReplayOptions& opt;
    const ReplayRecording& rec;

    template <class F>
    void publish(F&& f) {
        owner.publish(std::forward<F>(f));
    }

    // --- the connection ------------------------------------------------------

    std::shared_ptr<Link> make_link(asio::ip::tcp::socket socket, int id) override {
        return new_link<ReplayLink>(std::move(socket), id);
    }

    void on_accepted(Link&) override {
        publish([](ReplayStats& s) {
            ++s.connections;
            ++s.open_connections;
        });
    }

    void on_link_closed(Link&) override {
        publish([](ReplayStats& s) { --s.open_connections; });
    }

    void on_negotiated(Link& link) override { replay_link(link).ids.server_version = link.version; }

    std::optional<Clock::time_point> fill_write(Link& link, std::string& out) override {
        return fill_frames(replay_link(link), out);
    }

    // --- the replay -------------------------------------------------------------

    Clock::time_point due_time(const ReplayLink& c, const ReplayFrame& f) const {
        if (opt.speed <= 0) return c.t0;
        const std::int64_t delta = std::clamp<std::int64_t>(f.arrival_ns - c.r0, 0, kMaxGapNs);
        return c.t0 +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::nano>(
                   static_cast<double>(delta) / opt.speed));
    }

    // Appends the frame for this client if its request is live; true if it did.
    bool deliver(ReplayLink& c, const ReplayFrame& f, std::string& out, std::int64_t now_ms) {
        bool wanted = false;
        switch (f.kind) {
            case ReplayKind::Depth:
            case ReplayKind::Reset:
            case ReplayKind::SegmentStart:
                wanted = c.depth_active;
                break;
            case ReplayKind::Trade:
                wanted = c.ticks_active;
                break;
            case ReplayKind::Connectivity:
                wanted = true;
                break;
            case ReplayKind::Details:
            case ReplayKind::DetailsEnd:
                break;
        }
        if (!wanted) return false;
        auto frame = reencode(rec, f, c.ids, now_ms);
        if (!frame) {
            if (!c.encode_error_logged) {
                log()->error("connection {}: cannot re-encode a recorded frame: {}", c.id(),
                             frame.error().text);
                c.encode_error_logged = true;
            }
            return false;
        }
        out += *frame;
        return true;
    }

    // Fills `out` with up to one write of due frames. When nothing is due
    // yet, the time the next frame is due (nothing: wait for a request).
    std::optional<Clock::time_point> fill_frames(ReplayLink& c, std::string& out) {
        // Trades passed before the client asked for them still go out once the
        // replay has ended (at speed 0 it ends before a trades request arrives).
        if (!c.playing) return std::nullopt;
        const auto now = Clock::now();
        const std::int64_t now_ms = unix_ms();
        const auto& tl = rec.timeline;
        std::uint64_t sent = 0;
        std::optional<Clock::time_point> next_due;
        // Trades the clock passed before the client asked for them.
        while (c.catchup && out.size() < Link::kChunk) {
            if (*c.catchup >= c.cursor) {
                c.catchup.reset();
                break;
            }
            const auto& f = tl[(*c.catchup)++];
            if (f.kind == ReplayKind::Trade && deliver(c, f, out, now_ms)) ++sent;
        }
        while (!c.ended && out.size() < Link::kChunk) {
            if (c.cursor == tl.size()) {
                if (!end_of_pass(c, out, now_ms)) break;
                continue;
            }
            const auto& f = tl[c.cursor];
            const auto due = due_time(c, f);
            if (due > now) {
                next_due = due;
                break;
            }
            ++c.cursor;
            if (deliver(c, f, out, now_ms)) ++sent;
        }
        if (sent) publish([sent](ReplayStats& s) { s.frames_sent += sent; });
        return out.empty() ? next_due : std::nullopt;
    }

    // At the end of the timeline: begins again (loop) or goes quiet. True
    // when the replay goes on.
    bool end_of_pass(ReplayLink& c, std::string& out, std::int64_t now_ms) {
        publish([](ReplayStats& s) { ++s.passes_done; });
        if (!opt.loop || rec.timeline.empty()) {
            c.ended = true;
            log()->info("connection {}: the recording has been replayed to its end", c.id());
            return false;
        }
        log()->info("connection {}: the recording ended; replaying it again", c.id());
        ReplayFrame reset;
        reset.kind = ReplayKind::SegmentStart;
        deliver(c, reset, out, now_ms);
        c.cursor = 0;
        c.catchup.reset();
        c.t0 = Clock::now();
        c.r0 = rec.timeline.front().arrival_ns;
        return true;
    }

    void start_play(ReplayLink& c) {
        c.playing = true;
        c.ended = false;
        c.cursor = 0;
        c.catchup.reset();
        c.ticks_caught_up = c.ticks_active;
        c.t0 = Clock::now();
        c.r0 = opt.from_ns ? *opt.from_ns
                           : (rec.timeline.empty() ? 0 : rec.timeline.front().arrival_ns);
        c.wake();
    }

    // --- requests ---------------------------------------------------------------

    bool ours(const wire::RequestContract& k) const {
        return (k.sec_type.empty() || k.sec_type == "STK") && same_symbol(k.symbol, rec.symbol);
    }

    void on_request(Link& link, const wire::ContractDetailsRequest& r) override {
        ReplayLink& c = replay_link(link);
        if (!ours(r.contract)) {
            send_error(c, r.req_id, 200, kText200);
            return;
        }
        ClientIds ids = c.ids;
        ids.details_req_id = r.req_id;
        bool ended = false;
        for (const auto& f : rec.details) {
            c.send(reencode(rec, f, ids, unix_ms()));
            ended = ended || f.kind == ReplayKind::DetailsEnd;
        }
        if (!ended) c.send(wire::encode_contract_data_end(r.req_id));
        log()->info("connection {}: contract details {} for {}", c.id(), r.req_id, rec.symbol);
    }

    void on_request(Link& link, const wire::MktDepthRequest& r) override {
        ReplayLink& c = replay_link(link);
        if (!ours(r.contract)) {
            send_error(c, r.req_id, 200, kText200);
            return;
        }
        if (c.depth_active) {
            // One depth request per connection, as the recording has one book.
            if (r.req_id == c.ids.depth_req_id) {
                send_error(c, r.req_id, 322, kText322);
            } else {
                send_error(c, r.req_id, 309, text_309(1));
            }
            return;
        }
        c.depth_active = true;
        c.ids.depth_req_id = r.req_id;
        log()->info("connection {}: depth {} for {}: replay starts", c.id(), r.req_id, rec.symbol);
        start_play(c);
    }

    void on_request(Link& link, const wire::CancelMktDepthRequest& r) override {
        ReplayLink& c = replay_link(link);
        if (!c.depth_active || r.req_id != c.ids.depth_req_id) return;
        c.depth_active = false;
        c.playing = false;
        log()->info("connection {}: depth {} cancelled: replay stopped", c.id(), r.req_id);
    }

    void on_request(Link& link, const wire::TickByTickRequest& r) override {
        ReplayLink& c = replay_link(link);
        if (!ours(r.contract)) {
            send_error(c, r.req_id, 200, kText200);
            return;
        }
        if (c.ticks_active) {
            if (r.req_id == c.ids.ticks_req_id) {
                send_error(c, r.req_id, 322, kText322);
            } else {
                send_error(c, r.req_id, 10190, kText10190);
            }
            return;
        }
        // The recording holds trades; quotes and midpoints are not replayed.
        if (r.tick_type != "AllLast" && r.tick_type != "Last") {
            log()->info("connection {}: tick-by-tick {} {}: not in the recording", c.id(), r.req_id,
                        r.tick_type);
            return;
        }
        c.ticks_active = true;
        c.ids.ticks_req_id = r.req_id;
        if (c.playing && !c.ticks_caught_up) {
            c.ticks_caught_up = true;
            c.catchup = std::size_t{0};
        }
        log()->info("connection {}: tick-by-tick {} {} for {}", c.id(), r.req_id, r.tick_type,
                    rec.symbol);
        c.wake();
    }

    void on_request(Link& link, const wire::CancelTickByTickRequest& r) override {
        ReplayLink& c = replay_link(link);
        if (!c.ticks_active || r.req_id != c.ids.ticks_req_id) return;
        c.ticks_active = false;
        c.catchup.reset();
    }

    // A recording has no TWS windows: no group ever changes.
    void on_request(Link& link, const wire::DisplayGroupRequest& r) override {
        if (r.kind == wire::OutMsg::QueryDisplayGroups) {
            link.send(wire::encode_display_group_list(r.req_id, {}));
        }
    }

    void on_request(Link& link, const wire::MarketRuleRequest& r) override {
        // The recording's answers are its own frames, not re-encoded here.
        log()->debug("connection {}: market rule {} not served from a recording", link.id(),
                     r.market_rule_id);
    }

    void on_request(Link& link, const wire::HistoricalTicksRequest& r) override {
        // The recording holds only the prints its session was sent: nothing
        // older is known here.
        wire::HistoricalTicksLast none;
        none.req_id = r.req_id;
        none.done = true;
        link.send(wire::encode_historical_ticks_last(none));
    }

    void on_request(Link& link, const wire::UnknownRequest& r) override {
        log()->debug("connection {}: message {} ignored", link.id(), r.msg_id);
    }
};

ReplayServer::ReplayServer(std::shared_ptr<const ReplayRecording> recording, ReplayOptions options)
    : recording_(std::move(recording)), options_(std::move(options)) {}

ReplayServer::~ReplayServer() {
    stop();
}

Result<std::uint16_t> ReplayServer::start() {
    if (impl_) return Error{"tws-sim already started"};
    if (!recording_) return Error{"no recording to replay"};
    impl_ = std::make_unique<Impl>(*this);
    auto port = impl_->listen(options_.port);
    if (!port) {
        impl_.reset();
        return port.error();
    }
    thread_ = std::thread([impl = impl_.get()] { impl->run("replay thread"); });
    impl_->log()->info("replaying {} on 127.0.0.1:{}", recording_->symbol, *port);
    return port;
}

void ReplayServer::stop() {
    if (!impl_) return;
    if (thread_.joinable()) {
        asio::post(impl_->io(), [impl = impl_.get()] { impl->shutdown(); });
        thread_.join();
    }
    impl_.reset();
}

ReplayStats ReplayServer::stats() const {
    std::lock_guard lock(mutex_);
    return stats_;
}

bool ReplayServer::wait_until(const std::function<bool(const ReplayStats&)>& pred,
                              std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pred(stats_); });
}

}  // namespace tapewell::sim
