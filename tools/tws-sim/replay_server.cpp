#include "replay_server.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <vector>

// See sim_server.cpp: Asio's reactor trips GCC's null-dereference analysis.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#pragma GCC diagnostic pop

#include "ibkr/wire_server.hpp"
#include "log.hpp"
#include "loopback.hpp"

namespace tapewell::sim {

namespace wire = ibkr::wire;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kChunk = 64 * 1024;  // one socket write of the replay
// The longest wait between two frames the pace keeps (a recording with a
// gap of days still replays, just not with that gap).
constexpr std::int64_t kMaxGapNs = std::int64_t{24} * 3600 * 1'000'000'000;

const char* const kText326 =
    "Unable to connect as the client id is already in use. Retry with a unique client id.";
const char* const kText200 = "No security definition has been found for the request";
const char* const kText322 = "Error processing request.Duplicate ticker id";
const char* const kText309 = "Max number (1) of market depth requests has been reached.";
const char* const kText10190 = "Max number of tick-by-tick requests has been reached.";

std::int64_t unix_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string connection_time() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::array<char, 64> buf{};
    const std::size_t n = std::strftime(buf.data(), buf.size(), "%Y%m%d %H:%M:%S GMT", &tm);
    return std::string(buf.data(), n);
}

bool same_symbol(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) ==
                      std::toupper(static_cast<unsigned char>(y));
           });
}

struct Conn {
    Conn(asio::io_context& io, tcp::socket s) : socket(std::move(s)), wake(io) {}

    int id = 0;
    tcp::socket socket;
    int version = 0;
    std::optional<int> client_id;
    bool open = true;
    bool close_after_flush = false;
    std::string pending;  // answers to requests, ahead of the replay
    asio::steady_timer wake;

    ClientIds ids;
    bool depth_active = false;
    bool ticks_active = false;
    bool ticks_caught_up = false;  // this pass's passed trades were sent on the trades request

    // The replay of this connection: the next timeline frame, the clock.
    bool playing = false;
    bool ended = false;
    std::size_t cursor = 0;
    std::optional<std::size_t> catchup;  // trades in [catchup, cursor) still to send
    Clock::time_point t0;     // when the pace began
    std::int64_t r0 = 0;      // the recording's time at t0
    bool encode_error_logged = false;
};

}  // namespace

struct ReplayServer::Impl {
    Impl(ReplayServer& o)
        : owner(o),
          opt(o.options_),
          rec(*o.recording_),
          acceptor(io),
          log(log::get(log::kTargetSim)) {}

    ReplayServer& owner;
    const ReplayOptions& opt;
    const ReplayRecording& rec;
    asio::io_context io;
    tcp::acceptor acceptor;
    std::shared_ptr<spdlog::logger> log;
    std::vector<std::shared_ptr<Conn>> conns;
    int next_id = 1;

    template <class F>
    void publish(F&& f) {
        owner.publish(std::forward<F>(f));
    }

    template <class Coro>
    void spawn(Coro&& coro, const char* what) {
        spawn_logged(io, std::forward<Coro>(coro), what, log);
    }

    Result<std::uint16_t> listen(std::uint16_t port) { return listen_on_loopback(acceptor, port); }

    void shutdown() {
        asio::error_code ec;
        acceptor.close(ec);
        for (auto& c : std::vector(conns)) close(c, "simulator stopping");
        io.stop();
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(kTuple);
            if (ec) {
                if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
                log->warn("accept failed: {}", ec.message());
                continue;
            }
            auto c = std::make_shared<Conn>(io, std::move(socket));
            c->id = next_id++;
            asio::error_code ignored;
            c->socket.set_option(tcp::no_delay(true), ignored);
            conns.push_back(c);
            publish([](ReplayStats& s) {
                ++s.connections;
                ++s.open_connections;
            });
            log->info("connection {} accepted", c->id);
            spawn(reader(c), "replay reader");
            spawn(writer(c), "replay writer");
        }
    }

    void close(const std::shared_ptr<Conn>& c, std::string_view why) {
        if (!c->open) return;
        c->open = false;
        asio::error_code ec;
        c->socket.shutdown(tcp::socket::shutdown_both, ec);
        c->socket.close(ec);
        c->wake.cancel();
        std::erase(conns, c);
        publish([](ReplayStats& s) { --s.open_connections; });
        log->info("connection {} closed ({})", c->id, why);
    }

    // --- writing -----------------------------------------------------------

    void send(Conn& c, Result<std::string> frame) {
        if (!frame) {
            log->error("cannot encode a frame for connection {}: {}", c.id, frame.error().text);
            return;
        }
        if (!c.open || c.close_after_flush) return;
        c.pending += *frame;
        c.wake.cancel();
    }

    void send_error(Conn& c, int id, int code, std::string text) {
        wire::ErrorMsg m;
        m.id = id;
        m.code = code;
        m.message = std::move(text);
        m.error_time_ms = unix_ms();
        send(c, wire::encode_error_msg(c.version, m));
    }

    asio::awaitable<void> writer(std::shared_ptr<Conn> c) {
        std::string out;
        out.reserve(kChunk + 1024);
        std::optional<Clock::time_point> due;  // outside the loop: lives across a co_await
        while (c->open) {
            out.clear();
            if (!c->pending.empty()) {
                out.swap(c->pending);
            } else if (c->close_after_flush) {
                close(c, "closed after an unreadable request");
                co_return;
            } else {
                due = fill(*c, out);
                if (out.empty()) {
                    c->wake.expires_at(due ? *due : Clock::time_point::max());
                    co_await c->wake.async_wait(kTuple);
                    continue;
                }
            }
            auto [ec, n] = co_await asio::async_write(c->socket, asio::buffer(out), kTuple);
            (void)n;
            if (ec) {
                close(c, "write failed: " + ec.message());
                co_return;
            }
        }
    }

    Clock::time_point due_time(const Conn& c, const ReplayFrame& f) const {
        if (opt.speed <= 0) return c.t0;
        const std::int64_t delta = std::clamp<std::int64_t>(f.arrival_ns - c.r0, 0, kMaxGapNs);
        return c.t0 + std::chrono::duration_cast<Clock::duration>(
                          std::chrono::duration<double, std::nano>(static_cast<double>(delta) /
                                                                   opt.speed));
    }

    // Appends the frame for this client if its request is live; true if it did.
    bool deliver(Conn& c, const ReplayFrame& f, std::string& out, std::int64_t now_ms) {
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
                log->error("connection {}: cannot re-encode a recorded frame: {}", c.id,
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
    std::optional<Clock::time_point> fill(Conn& c, std::string& out) {
        // Trades passed before the client asked for them still go out once the
        // replay has ended (at speed 0 it ends before a trades request arrives).
        if (!c.playing) return std::nullopt;
        const auto now = Clock::now();
        const std::int64_t now_ms = unix_ms();
        const auto& tl = rec.timeline;
        std::uint64_t sent = 0;
        std::optional<Clock::time_point> next_due;
        // Trades the clock passed before the client asked for them.
        while (c.catchup && out.size() < kChunk) {
            if (*c.catchup >= c.cursor) {
                c.catchup.reset();
                break;
            }
            const auto& f = tl[(*c.catchup)++];
            if (f.kind == ReplayKind::Trade && deliver(c, f, out, now_ms)) ++sent;
        }
        while (!c.ended && out.size() < kChunk) {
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
    bool end_of_pass(Conn& c, std::string& out, std::int64_t now_ms) {
        publish([](ReplayStats& s) { ++s.passes_done; });
        if (!opt.loop || rec.timeline.empty()) {
            c.ended = true;
            log->info("connection {}: the recording has been replayed to its end", c.id);
            return false;
        }
        log->info("connection {}: the recording ended; replaying it again", c.id);
        ReplayFrame reset;
        reset.kind = ReplayKind::SegmentStart;
        deliver(c, reset, out, now_ms);
        c.cursor = 0;
        c.catchup.reset();
        c.t0 = Clock::now();
        c.r0 = rec.timeline.front().arrival_ns;
        return true;
    }

    void start_play(Conn& c) {
        c.playing = true;
        c.ended = false;
        c.cursor = 0;
        c.catchup.reset();
        c.ticks_caught_up = c.ticks_active;
        c.t0 = Clock::now();
        c.r0 = opt.from_ns ? *opt.from_ns
                           : (rec.timeline.empty() ? 0 : rec.timeline.front().arrival_ns);
        c.wake.cancel();
    }

    // --- reading -----------------------------------------------------------

    asio::awaitable<void> reader(std::shared_ptr<Conn> c) {
        std::array<char, 16 * 1024> buf{};
        std::string hello_bytes;
        wire::FrameReader frames;
        bool in_hello = true;
        while (c->open) {
            auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(buf), kTuple);
            if (ec) {
                close(c, ec == asio::error::eof ? "peer closed" : "read failed: " + ec.message());
                co_return;
            }
            if (c->close_after_flush) continue;
            std::string_view bytes(buf.data(), n);
            if (in_hello) {
                hello_bytes.append(bytes);
                auto parsed = wire::parse_client_hello(hello_bytes);
                if (!parsed) {
                    log->warn("connection {}: bad hello: {}", c->id, parsed.error().text);
                    close(c, "bad hello");
                    co_return;
                }
                if (!*parsed) continue;
                const wire::ClientHello hello = **parsed;
                in_hello = false;
                if (!answer_hello(c, hello)) co_return;
                bytes = std::string_view(hello_bytes).substr(hello.consumed);
            }
            frames.feed(bytes);
            for (;;) {
                auto next = frames.next();
                if (!next) {
                    log->warn("connection {}: {}", c->id, next.error().text);
                    close(c, "unreadable frame");
                    co_return;
                }
                if (!*next) break;
                handle(c, **next);
                if (!c->open || c->close_after_flush) break;
            }
        }
    }

    bool answer_hello(const std::shared_ptr<Conn>& c, const wire::ClientHello& hello) {
        const auto v = wire::negotiate_version(hello, opt.max_version);
        if (!v) {
            log->warn("connection {}: client wants v{}..{}, simulator offers up to {}", c->id,
                      hello.min_version, hello.max_version, opt.max_version);
            close(c, "no common version");
            return false;
        }
        c->version = *v;
        c->ids.server_version = *v;
        send(*c, wire::encode_server_hello(*v, connection_time()));
        log->info("connection {}: client v{}..{}, negotiated {}", c->id, hello.min_version,
                  hello.max_version, *v);
        return true;
    }

    void handle(const std::shared_ptr<Conn>& c, std::string_view payload) {
        auto req = wire::decode_client_request(payload, c->version);
        if (!req) {
            log->warn("connection {}: {}", c->id, req.error().text);
            const auto id = wire::message_id(payload);
            send_error(*c, -1, 320,
                       "Error reading request:Message type " +
                           (id ? std::to_string(*id) : std::string("-1")) +
                           ". Unable to parse data. " + req.error().text);
            c->close_after_flush = true;
            c->wake.cancel();
            return;
        }
        std::visit([&](auto& r) { on_request(c, r); }, *req);
    }

    bool started(const Conn& c, int msg_id) const {
        if (c.client_id) return true;
        log->warn("connection {}: message {} before START_API ignored", c.id, msg_id);
        return false;
    }

    bool ours(const wire::RequestContract& k) const {
        return (k.sec_type.empty() || k.sec_type == "STK") && same_symbol(k.symbol, rec.symbol);
    }

    void on_request(const std::shared_ptr<Conn>& c, const wire::StartApiRequest& r) {
        if (c->client_id) {
            log->warn("connection {}: second START_API ignored", c->id);
            return;
        }
        const bool in_use = std::any_of(conns.begin(), conns.end(), [&](const auto& o) {
            return o != c && o->open && !o->close_after_flush && o->client_id == r.client_id;
        });
        if (in_use) {
            log->info("connection {}: client id {} refused as in use", c->id, r.client_id);
            send_error(*c, -1, 326, kText326);
            c->close_after_flush = true;
            return;
        }
        c->client_id = r.client_id;
        log->info("connection {}: session started for client id {}", c->id, r.client_id);
        std::vector<std::string> accounts;
        std::string_view list = opt.accounts;
        while (!list.empty()) {
            const auto comma = list.find(',');
            const auto item = list.substr(0, comma);
            if (!item.empty()) accounts.emplace_back(item);
            if (comma == std::string_view::npos) break;
            list.remove_prefix(comma + 1);
        }
        send(*c, wire::encode_managed_accounts(accounts));
        send(*c, wire::encode_next_valid_id(1));
        send_error(*c, -1, 2104, "Market data farm connection is OK:usfarm");
        send_error(*c, -1, 2106, "HMDS data farm connection is OK:ushmds");
        send_error(*c, -1, 2158, "Sec-def data farm connection is OK:secdefnj");
    }

    void on_request(const std::shared_ptr<Conn>& c, const wire::ContractDetailsRequest& r) {
        if (!started(*c, 9)) return;
        if (!ours(r.contract)) {
            send_error(*c, r.req_id, 200, kText200);
            return;
        }
        ClientIds ids = c->ids;
        ids.details_req_id = r.req_id;
        bool ended = false;
        for (const auto& f : rec.details) {
            send(*c, reencode(rec, f, ids, unix_ms()));
            ended = ended || f.kind == ReplayKind::DetailsEnd;
        }
        if (!ended) send(*c, wire::encode_contract_data_end(r.req_id));
        log->info("connection {}: contract details {} for {}", c->id, r.req_id, rec.symbol);
    }

    void on_request(const std::shared_ptr<Conn>& c, const wire::MktDepthRequest& r) {
        if (!started(*c, 10)) return;
        if (!ours(r.contract)) {
            send_error(*c, r.req_id, 200, kText200);
            return;
        }
        if (c->depth_active) {
            send_error(*c, r.req_id, r.req_id == c->ids.depth_req_id ? 322 : 309,
                       r.req_id == c->ids.depth_req_id ? kText322 : kText309);
            return;
        }
        c->depth_active = true;
        c->ids.depth_req_id = r.req_id;
        log->info("connection {}: depth {} for {}: replay starts", c->id, r.req_id, rec.symbol);
        start_play(*c);
    }

    void on_request(const std::shared_ptr<Conn>& c, const wire::CancelMktDepthRequest& r) {
        if (!c->depth_active || r.req_id != c->ids.depth_req_id) return;
        c->depth_active = false;
        c->playing = false;
        log->info("connection {}: depth {} cancelled: replay stopped", c->id, r.req_id);
    }

    void on_request(const std::shared_ptr<Conn>& c, const wire::TickByTickRequest& r) {
        if (!started(*c, 97)) return;
        if (!ours(r.contract)) {
            send_error(*c, r.req_id, 200, kText200);
            return;
        }
        if (c->ticks_active) {
            send_error(*c, r.req_id, r.req_id == c->ids.ticks_req_id ? 322 : 10190,
                       r.req_id == c->ids.ticks_req_id ? kText322 : kText10190);
            return;
        }
        // The recording holds trades; quotes and midpoints are not replayed.
        if (r.tick_type != "AllLast" && r.tick_type != "Last") {
            log->info("connection {}: tick-by-tick {} {}: not in the recording", c->id,
                      r.req_id, r.tick_type);
            return;
        }
        c->ticks_active = true;
        c->ids.ticks_req_id = r.req_id;
        if (c->playing && !c->ticks_caught_up) {
            c->ticks_caught_up = true;
            c->catchup = std::size_t{0};
        }
        log->info("connection {}: tick-by-tick {} {} for {}", c->id, r.req_id, r.tick_type,
                  rec.symbol);
        c->wake.cancel();
    }

    void on_request(const std::shared_ptr<Conn>& c, const wire::CancelTickByTickRequest& r) {
        if (!c->ticks_active || r.req_id != c->ids.ticks_req_id) return;
        c->ticks_active = false;
        c->catchup.reset();
    }

    void on_request(const std::shared_ptr<Conn>& c, const wire::UnknownRequest& r) {
        log->debug("connection {}: message {} ignored", c->id, r.msg_id);
    }
};

ReplayServer::ReplayServer(std::shared_ptr<const ReplayRecording> recording,
                           ReplayOptions options)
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
    impl_->spawn(impl_->accept_loop(), "accept loop");
    thread_ = std::thread([impl = impl_.get()] {
        try {
            impl->io.run();
        } catch (const std::exception& e) {
            impl->log->error("replay thread ended by an exception: {}", e.what());
        }
    });
    impl_->log->info("replaying {} on 127.0.0.1:{}", recording_->symbol, *port);
    return port;
}

void ReplayServer::stop() {
    if (!impl_) return;
    if (thread_.joinable()) {
        asio::post(impl_->io, [impl = impl_.get()] { impl->shutdown(); });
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
