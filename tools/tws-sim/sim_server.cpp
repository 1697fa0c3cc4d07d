#include "sim_server.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <deque>
#include <limits>
#include <variant>

// Asio's reactor, compiled into this file, trips GCC's null-dereference
// analysis on a thread-info pointer that is never null while the scheduler
// runs; the warning is about Asio's code, not ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#pragma GCC diagnostic pop

#include "depth_model.hpp"
#include "ibkr/wire_server.hpp"
#include "log.hpp"
#include "loopback.hpp"
#include "symbols.hpp"

namespace tapewell::sim {

namespace wire = ibkr::wire;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// ---------------------------------------------------------------------------
// SimState queries

std::size_t SimState::open_connections() const {
    return static_cast<std::size_t>(std::count_if(connections.begin(), connections.end(),
                                                  [](const auto& c) { return c.open; }));
}

std::vector<int> SimState::client_ids() const {
    std::vector<int> ids;
    for (const auto& c : connections) {
        if (c.open && c.client_id) ids.push_back(*c.client_id);
    }
    return ids;
}

std::size_t SimState::active_depth() const {
    return static_cast<std::size_t>(
        std::count_if(depth.begin(), depth.end(), [](const auto& s) { return s.active; }));
}

std::size_t SimState::active_tick_by_tick() const {
    return static_cast<std::size_t>(std::count_if(tick_by_tick.begin(), tick_by_tick.end(),
                                                  [](const auto& s) { return s.active; }));
}

const ConnectionInfo* SimState::connection(int id) const {
    for (const auto& c : connections) {
        if (c.id == id) return &c;
    }
    return nullptr;
}

namespace {

const SubscriptionInfo* find_latest(const std::vector<SubscriptionInfo>& subs, int connection,
                                    int req_id) {
    for (auto it = subs.rbegin(); it != subs.rend(); ++it) {
        if (it->connection == connection && it->req_id == req_id) return &*it;
    }
    return nullptr;
}

}  // namespace

const SubscriptionInfo* SimState::depth_subscription(int connection, int req_id) const {
    return find_latest(depth, connection, req_id);
}

const SubscriptionInfo* SimState::tbt_subscription(int connection, int req_id) const {
    return find_latest(tick_by_tick, connection, req_id);
}

std::size_t SimState::count(RequestKind kind) const {
    return static_cast<std::size_t>(std::count_if(
        requests.begin(), requests.end(), [kind](const auto& r) { return r.kind == kind; }));
}

// ---------------------------------------------------------------------------
// The simulator's thread

namespace {

constexpr std::size_t kChunk = 64 * 1024;          // firehose write size
constexpr std::size_t kMaxBacklog = 4 << 20;       // rate mode waits beyond this much unsent
constexpr std::size_t kFirehoseCycle = 4096;       // pre-encoded records replayed in a loop
constexpr auto kLinger = std::chrono::seconds(2);  // wait for the peer after our half-close

const char* const kText326 =
    "Unable to connect as the client id is already in use. Retry with a unique client id.";
const char* const kText100 = "Max rate of messages per second has been exceeded.";
const char* const kText200 = "No security definition has been found for the request";
const char* const kText317 =
    "Market depth data has been RESET. Please empty deep book contents before applying any new "
    "entries.";
const char* const kText10092 =
    "Deep market data is not supported for this combination of security type/exchange";
const char* const kText10189 =
    "Failed to request tick-by-tick data.No market data permissions for ISLAND STK.";
const char* const kText10190 = "Max number of tick-by-tick requests has been reached.";
const char* const kText2152 =
    "Exchanges - Depth: IEX; Top: BYX; Need additional market data permissions - Depth: NASDAQ; "
    "NYSE; ";
const char* const kText1100 = "Connectivity between IB and Trader Workstation has been lost.";
const char* const kText1101 =
    "Connectivity between IB and Trader Workstation has been restored - data lost.";
const char* const kText1102 =
    "Connectivity between IB and Trader Workstation has been restored - data maintained.";
const char* const kText2110 =
    "Connectivity between Trader Workstation and server is broken. It will be restored "
    "automatically.";
const char* const kText1300 =
    "TWS socket port has been reset and this connection is being dropped. Please reconnect on the "
    "new port - ";
const char* const kMarketFarm = "usfarm";  // the farm of the session start notices

std::int64_t unix_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::tm utc_now() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return tm;
}

// "20250102 09:29:58 GMT", the form TWS gives its connection time in.
std::string connection_time() {
    const std::tm tm = utc_now();
    std::array<char, 64> buf{};
    const std::size_t n = std::strftime(buf.data(), buf.size(), "%Y%m%d %H:%M:%S GMT", &tm);
    return std::string(buf.data(), n);
}

std::string today_yyyymmdd() {
    const std::tm tm = utc_now();
    std::array<char, 16> buf{};
    const std::size_t n = std::strftime(buf.data(), buf.size(), "%Y%m%d", &tm);
    return std::string(buf.data(), n);
}

double cents(std::int64_t c) {
    return static_cast<double>(c) / 100.0;
}

std::string_view venue_name(std::uint8_t v) {
    return depth_venues()[v];
}

// Applies one change to a book as sent; the no-shift rule makes this the
// same for every kind of reader.
void apply_change(SimBook& book, const Change& c) {
    auto& rows = c.side == Side::Bid ? book.bids : book.asks;
    const auto pos = static_cast<std::size_t>(c.position);
    if (c.op == Op::Delete) {
        if (pos + 1 == rows.size()) rows.pop_back();
        return;
    }
    if (pos >= rows.size()) rows.resize(pos + 1);
    auto& row = rows[pos];
    row.position = c.position;
    row.price = cents(c.quote.price_cents);
    row.size = static_cast<double>(c.quote.size);
    const auto mm = venue_name(c.quote.venue);
    if (row.market_maker != mm) row.market_maker.assign(mm);
}

struct CycleOp {
    std::uint32_t offset;
    std::uint32_t length;
    Change change;
};

struct Connection;

struct DepthSub {
    DepthSub(asio::io_context& io, std::uint64_t seed, std::int64_t price, int rows)
        : model(seed, price, rows), wake(io) {}

    int req_id = 0;
    std::size_t index = 0;  // into SimState::depth
    std::string symbol;
    bool smart = true;
    DepthModel model;
    std::vector<Change> queued;  // changes of the current market event not yet sent
    std::size_t queued_pos = 0;
    bool active = true;
    bool paused = false;
    bool stream_due = false;     // requested while market data was stopped: rows not sent yet
    bool firehose = false;       // streaming from the pre-encoded cycle
    bool exhausted = false;      // firehose count or depth-end reached: no more depth
    std::uint64_t sent = 0;      // every depth record of this subscription
    std::uint64_t streamed = 0;  // records after the initial (or re-sent) inserts
    std::uint64_t since_reset = 0;
    bool finished = false;  // depth-end reached and reported
    std::string cycle_bytes;
    std::vector<CycleOp> cycle;
    std::size_t cycle_pos = 0;
    asio::steady_timer wake;  // cancelled to wake a paused pump
};

struct TbtSub {
    TbtSub(asio::io_context& io, std::uint64_t seed, std::int64_t price)
        : own(seed, price, 10), timer(io) {}

    int req_id = 0;
    std::size_t index = 0;  // into SimState::tick_by_tick
    std::string symbol;
    int tick_type = 2;
    DepthModel own;  // the price when no depth subscription of the symbol runs here
    bool active = true;
    std::uint64_t trades_sent = 0;  // for trades-end
    asio::steady_timer timer;
};

struct Connection {
    Connection(asio::io_context& io, tcp::socket s) : socket(std::move(s)), wake(io), linger(io) {}

    int id = 0;
    tcp::socket socket;
    int version = 0;
    std::optional<int> client_id;
    bool open = true;
    bool closing = false;  // half-closed or about to be: nothing more is read or sent
    // Nothing more is queued: the stream is poisoned (oversize prefix) or the
    // connection went silent. What is already queued still goes out.
    bool muted = false;
    bool silent = false;  // a dead link: nothing more is read either
    bool close_after_flush = false;
    std::string pending;  // encoded frames not yet handed to the socket
    asio::steady_timer wake;
    asio::steady_timer linger;
    std::vector<std::shared_ptr<DepthSub>> depth;
    std::vector<std::shared_ptr<TbtSub>> tbt;
    std::uint64_t depth_sent = 0;
    bool dropped = false;    // drop-mid-frame done
    bool oversized = false;  // oversize-frame done
    std::uint64_t garbage = 0;
    std::size_t firehose_next = 0;  // round robin over firehose subscriptions
    std::vector<int> ignored_ids;   // unknown message ids already logged

    bool can_send() const { return open && !closing && !muted; }
};

}  // namespace

struct SimServer::Impl {
    Impl(SimServer& o) : owner(o), opt(o.options_), acceptor(io), log(log::get(log::kTargetSim)) {}

    SimServer& owner;
    const SimOptions& opt;
    asio::io_context io;
    tcp::acceptor acceptor;
    std::shared_ptr<spdlog::logger> log;
    std::vector<std::shared_ptr<Connection>> conns;
    int next_conn_id = 1;
    int start_apis = 0;                    // START_API messages of the run, for refuse-ids
    std::deque<Clock::time_point> recent;  // client message times, rate limit
    std::uint64_t depth_ordinal = 0;
    std::uint64_t tbt_ordinal = 0;
    std::uint16_t bound_port = 0;  // kept across restarts

    // Market data as TWS sees it. It flows only while none of these holds:
    // IB lost (1100, until 1101/1102), the TWS-server link broken (2110,
    // until 1101/1102 or a 2104), a market farm broken (2103, until its 2104).
    bool ib_lost = false;
    bool server_broken = false;
    std::vector<std::string> broken_farms;
    std::uint64_t data_lost = 0;    // 1101s sent
    std::uint64_t depth_total = 0;  // depth records of the run, for the run-wide scenarios
    // Run-wide scenarios already triggered (each fires once per run).
    bool ib_lost_fired = false;
    bool farm_fired = false;
    bool restart_fired = false;
    bool port_reset_fired = false;
    bool silent_fired = false;
    asio::steady_timer ib_restore{io};    // ib-lost: the restoring code
    asio::steady_timer farm_restore{io};  // farm-broken: the 2104
    asio::steady_timer relisten{io};      // the end of a restart's down time

    template <class F>
    void publish(F&& f) {
        owner.publish(std::forward<F>(f));
    }

    template <class Coro>
    void spawn(Coro&& coro, const char* what) {
        spawn_logged(io, std::forward<Coro>(coro), what, log);
    }

    // --- lifecycle -------------------------------------------------------

    Result<std::uint16_t> listen(std::uint16_t port) { return listen_on_loopback(acceptor, port); }

    void shutdown() {
        asio::error_code ec;
        acceptor.close(ec);
        relisten.cancel();
        ib_restore.cancel();
        farm_restore.cancel();
        for (auto& c : std::vector(conns)) close(c, "simulator stopping");
        publish([](SimState& s) { s.listening = false; });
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
            auto c = std::make_shared<Connection>(io, std::move(socket));
            c->id = next_conn_id++;
            asio::error_code ignored;
            c->socket.set_option(tcp::no_delay(true), ignored);
            conns.push_back(c);
            publish([&](SimState& s) {
                ConnectionInfo info;
                info.id = c->id;
                s.connections.push_back(info);
            });
            log->info("connection {} accepted", c->id);
            spawn(reader(c), "connection reader");
            spawn(writer(c), "connection writer");
        }
    }

    // Ends a connection at once: both directions, every subscription.
    void close(std::shared_ptr<Connection> c, std::string_view why) {
        if (!c->open) return;
        c->open = false;
        c->closing = true;
        asio::error_code ec;
        c->socket.shutdown(tcp::socket::shutdown_both, ec);
        c->socket.close(ec);
        c->wake.cancel();
        c->linger.cancel();
        for (auto& s : c->depth) {
            s->active = false;
            s->wake.cancel();
        }
        for (auto& t : c->tbt) {
            t->active = false;
            t->timer.cancel();
        }
        publish([&](SimState& st) {
            for (auto& info : st.connections) {
                if (info.id == c->id) info.open = false;
            }
            for (auto& s : c->depth) st.depth[s->index].active = false;
            for (auto& t : c->tbt) st.tick_by_tick[t->index].active = false;
        });
        std::erase(conns, c);
        log->info("connection {} closed ({})", c->id, why);
    }

    // Sends what is queued, then half-closes; the peer's end of stream (or
    // the linger time) completes the close. Nothing more is read or sent.
    void finish(const std::shared_ptr<Connection>& c) {
        c->closing = true;
        c->close_after_flush = true;
        c->wake.cancel();
    }

    std::shared_ptr<Connection> find_conn(int id) {
        for (auto& c : conns) {
            if (c->id == id) return c;
        }
        return nullptr;
    }

    // --- writing ---------------------------------------------------------

    void send(Connection& c, Result<std::string> frame) {
        if (!frame) {
            log->error("cannot encode a frame for connection {}: {}", c.id, frame.error().text);
            return;
        }
        if (!c.can_send()) return;
        c.pending += *frame;
        c.wake.cancel();
    }

    void send_error(Connection& c, int id, int code, std::string text) {
        if (!c.can_send()) return;
        wire::ErrorMsg m;
        m.id = id;
        m.code = code;
        m.message = std::move(text);
        m.error_time_ms = unix_ms();
        send(c, wire::encode_error_msg(c.version, m));
        publish([](SimState& s) { ++s.errors_sent; });
    }

    asio::awaitable<void> writer(std::shared_ptr<Connection> c) {
        std::string out;
        out.reserve(kChunk);
        while (c->open) {
            out.clear();
            if (!c->pending.empty()) {
                out.swap(c->pending);
            } else if (!c->closing && !c->muted && fill_firehose(*c, out)) {
                // out holds a chunk of the firehose
            } else if (c->close_after_flush) {
                half_close(c);
                co_return;
            } else {
                c->wake.expires_at(Clock::time_point::max());
                co_await c->wake.async_wait(kTuple);
                continue;
            }
            auto [ec, n] = co_await asio::async_write(c->socket, asio::buffer(out), kTuple);
            (void)n;
            if (ec) {
                close(c, "write failed: " + ec.message());
                co_return;
            }
        }
    }

    void half_close(const std::shared_ptr<Connection>& c) {
        asio::error_code ec;
        c->socket.shutdown(tcp::socket::shutdown_send, ec);
        // Closing at once could reset the connection under data the peer has
        // not read yet; wait for its end of stream, but not for ever.
        c->linger.expires_after(kLinger);
        c->linger.async_wait([this, c](asio::error_code e) {
            if (!e) close(c, "peer did not close after our end of stream");
        });
    }

    // --- reading ---------------------------------------------------------

    asio::awaitable<void> reader(std::shared_ptr<Connection> c) {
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
            // Still read, only to see the peer's end of stream; the bytes are dropped.
            if (c->silent) {
                publish([&](SimState& s) {
                    for (auto& info : s.connections) {
                        if (info.id == c->id) info.ignored_bytes += n;
                    }
                });
                continue;
            }
            if (c->closing) continue;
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
                if (opt.scenarios.close_in_handshake) {
                    close(c, "close-in-handshake");
                    co_return;
                }
                if (opt.scenarios.handshake_silent) {
                    log->info("connection {}: hello read, staying silent", c->id);
                    go_silent(c);
                    continue;
                }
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
                if (!c->open || c->closing || c->silent) break;
            }
        }
    }

    bool answer_hello(const std::shared_ptr<Connection>& c, const wire::ClientHello& hello) {
        const auto v = wire::negotiate_version(hello, opt.max_version);
        if (!v) {
            log->warn("connection {}: client wants v{}..{}, simulator offers up to {}", c->id,
                      hello.min_version, hello.max_version, opt.max_version);
            close(c, "no common version");
            return false;
        }
        c->version = *v;
        publish([&](SimState& s) {
            for (auto& info : s.connections) {
                if (info.id == c->id) info.server_version = *v;
            }
        });
        send(*c, wire::encode_server_hello(*v, connection_time()));
        log->info("connection {}: client v{}..{}, negotiated {}", c->id, hello.min_version,
                  hello.max_version, *v);
        return true;
    }

    // Counts a client message against the limit; false when it is exceeded.
    bool within_rate(const std::shared_ptr<Connection>& c) {
        const int limit = opt.limits.max_messages_per_second;
        if (limit <= 0) return true;
        const auto now = Clock::now();
        while (!recent.empty() && now - recent.front() >= std::chrono::seconds(1))
            recent.pop_front();
        recent.push_back(now);
        if (recent.size() <= static_cast<std::size_t>(limit)) return true;
        log->warn("connection {}: more than {} messages in a second", c->id, limit);
        send_error(*c, -1, 100, kText100);
        finish(c);
        return false;
    }

    static RequestRecord request(int conn, RequestKind kind, int msg_id, int req_id = 0,
                                 std::string symbol = {}) {
        RequestRecord r;
        r.connection = conn;
        r.kind = kind;
        r.msg_id = msg_id;
        r.req_id = req_id;
        r.symbol = std::move(symbol);
        return r;
    }

    void record(RequestRecord r) {
        publish([&](SimState& s) { s.requests.push_back(std::move(r)); });
    }

    void handle(const std::shared_ptr<Connection>& c, std::string_view payload) {
        if (!within_rate(c)) return;
        auto req = wire::decode_client_request(payload, c->version);
        if (!req) {
            log->warn("connection {}: {}", c->id, req.error().text);
            const auto id = wire::message_id(payload);
            send_error(*c, -1, 320,
                       "Error reading request:Message type " +
                           (id ? std::to_string(*id) : std::string("-1")) +
                           ". Unable to parse data. " + req.error().text);
            finish(c);
            return;
        }
        std::visit([&](auto& r) { on_request(c, r); }, *req);
    }

    bool started(const std::shared_ptr<Connection>& c, int msg_id) {
        if (c->client_id) return true;
        // TWS drops requests sent before the session started.
        log->warn("connection {}: message {} before START_API ignored", c->id, msg_id);
        return false;
    }

    // --- session start -----------------------------------------------------

    void on_request(const std::shared_ptr<Connection>& c, const wire::StartApiRequest& r) {
        record(request(c->id, RequestKind::StartApi, 71, r.client_id));
        if (c->client_id) {
            log->warn("connection {}: second START_API ignored", c->id);
            return;
        }
        const bool refuse_scenario = start_apis < opt.scenarios.refuse_ids;
        ++start_apis;
        // A session the simulator is closing (restart, port reset, ...) is
        // over, even while it waits for the peer's end of stream.
        const auto live = [&](const auto& o) { return o->open && !o->closing && o->client_id; };
        const bool in_use = std::any_of(conns.begin(), conns.end(), [&](const auto& o) {
            return live(o) && *o->client_id == r.client_id;
        });
        // single-connection: any other session, until its socket is closed.
        const bool other_session = opt.scenarios.single_connection &&
                                   std::any_of(conns.begin(), conns.end(),
                                               [&](const auto& o) { return o != c && live(o); });
        if (refuse_scenario || in_use || other_session) {
            log->info("connection {}: client id {} refused as in use{}", c->id, r.client_id,
                      refuse_scenario ? " (refuse-ids)"
                      : other_session ? " (single-connection: another session is open)"
                                      : "");
            send_error(*c, -1, 326, kText326);
            finish(c);
            return;
        }
        c->client_id = r.client_id;
        publish([&](SimState& s) {
            for (auto& info : s.connections) {
                if (info.id == c->id) info.client_id = r.client_id;
            }
        });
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
        // The notices tell the state of the moment, so a session that starts
        // during an outage knows that no data will come yet.
        if (farm_broken(kMarketFarm)) {
            send_error(*c, -1, 2103, farm_text(2103, kMarketFarm));
        } else {
            send_error(*c, -1, 2104, farm_text(2104, kMarketFarm));
        }
        send_error(*c, -1, 2106, "HMDS data farm connection is OK:ushmds");
        send_error(*c, -1, 2158, "Sec-def data farm connection is OK:secdefnj");
        for (const auto& farm : broken_farms) {
            if (farm != kMarketFarm) send_error(*c, -1, 2103, farm_text(2103, farm));
        }
        if (ib_lost) send_error(*c, -1, 1100, kText1100);
        if (server_broken) send_error(*c, -1, 2110, kText2110);
        connection_triggers(c, nullptr);
    }

    // --- contract details --------------------------------------------------

    static bool stock_request(const wire::RequestContract& k) {
        return k.sec_type.empty() || k.sec_type == "STK";
    }

    void on_request(const std::shared_ptr<Connection>& c, const wire::ContractDetailsRequest& r) {
        record(request(c->id, RequestKind::ContractDetails, 9, r.req_id, r.contract.symbol));
        if (!started(c, 9)) return;
        if (opt.scenarios.details_silent) return;
        const auto found = stock_request(r.contract) ? find_contracts(r.contract.symbol)
                                                     : std::vector<const SymbolInfo*>{};
        if (found.empty()) {
            send_error(*c, r.req_id, 200, kText200);
            return;
        }
        if (!opt.scenarios.empty_details) {
            const std::string today = today_yyyymmdd();
            for (const auto* info : found) {
                send(*c, wire::encode_contract_data(c->version,
                                                    contract_details(*info, r.req_id, today)));
            }
        }
        send(*c, wire::encode_contract_data_end(r.req_id));
    }

    // --- depth -------------------------------------------------------------

    void on_request(const std::shared_ptr<Connection>& c, const wire::MktDepthRequest& r) {
        RequestRecord rec = request(c->id, RequestKind::MktDepth, 10, r.req_id, r.contract.symbol);
        rec.rows = r.num_rows;
        rec.smart_depth = r.smart_depth;
        record(std::move(rec));
        if (!started(c, 10)) return;
        if (opt.scenarios.depth_refused == 309) {
            send_error(*c, r.req_id, 309, text_309());
            return;
        }
        if (opt.scenarios.depth_refused != 0) {
            send_error(*c, r.req_id, opt.scenarios.depth_refused, kText10092);
            return;
        }
        const auto found = stock_request(r.contract) ? find_contracts(r.contract.symbol)
                                                     : std::vector<const SymbolInfo*>{};
        if (found.empty()) {
            send_error(*c, r.req_id, 200, kText200);
            return;
        }
        if (find_depth(*c, r.req_id)) {
            send_error(*c, r.req_id, 322, "Error processing request.Duplicate ticker id");
            return;
        }
        const int limit = opt.limits.max_depth_subscriptions;
        if (limit > 0 && active_depth() >= static_cast<std::size_t>(limit)) {
            send_error(*c, r.req_id, 309, text_309());
            return;
        }
        const int rows = std::clamp(r.num_rows, 1, 50);
        const std::uint64_t seed = mix_seed(opt.seed, r.contract.symbol, 2 * depth_ordinal++);
        auto s = std::make_shared<DepthSub>(io, seed, found.front()->start_price_cents, rows);
        s->req_id = r.req_id;
        s->symbol = r.contract.symbol;
        s->smart = r.smart_depth;
        s->paused = opt.scenarios.stall_depth;
        c->depth.push_back(s);
        publish([&](SimState& st) {
            s->index = st.depth.size();
            SubscriptionInfo info;
            info.connection = c->id;
            info.req_id = r.req_id;
            info.symbol = s->symbol;
            info.rows = rows;
            info.paused = s->paused;
            info.data_lost_before = data_lost;
            st.depth.push_back(std::move(info));
        });
        log->info("connection {}: depth {} for {} ({} rows{})", c->id, r.req_id, s->symbol, rows,
                  r.smart_depth ? ", smart" : "");
        if (s->smart) send_error(*c, r.req_id, 2152, kText2152);
        if (flowing()) {
            begin_stream(c, s);
        } else {
            s->stream_due = true;
            log->info("connection {}: depth {} waits for market data to flow", c->id, r.req_id);
        }
    }

    // The whole book as inserts, then the stream.
    void begin_stream(const std::shared_ptr<Connection>& c, const std::shared_ptr<DepthSub>& s) {
        s->stream_due = false;
        send_snapshot(c, *s);
        if (opt.firehose) {
            build_cycle(*c, *s);
            s->firehose = true;
            c->wake.cancel();
        } else {
            spawn(depth_pump(c, s), "depth stream");
        }
    }

    std::string text_309() const {
        const int limit =
            opt.limits.max_depth_subscriptions > 0 ? opt.limits.max_depth_subscriptions : 3;
        return "Max number (" + std::to_string(limit) +
               ") of market depth requests has been reached.";
    }

    std::size_t active_depth() const {
        std::size_t n = 0;
        for (const auto& c : conns) {
            for (const auto& s : c->depth)
                if (s->active) ++n;
        }
        return n;
    }

    std::size_t active_tbt() const {
        std::size_t n = 0;
        for (const auto& c : conns) {
            for (const auto& t : c->tbt)
                if (t->active) ++n;
        }
        return n;
    }

    static std::shared_ptr<DepthSub> find_depth(Connection& c, int req_id) {
        for (auto& s : c.depth) {
            if (s->active && s->req_id == req_id) return s;
        }
        return nullptr;
    }

    static std::shared_ptr<TbtSub> find_tbt(Connection& c, int req_id) {
        for (auto& t : c.tbt) {
            if (t->active && t->req_id == req_id) return t;
        }
        return nullptr;
    }

    wire::DepthRecord to_record(const DepthSub& s, const Change& ch) const {
        wire::DepthRecord rec;
        rec.req_id = s.req_id;
        rec.position = ch.position;
        rec.market_maker = std::string(venue_name(ch.quote.venue));
        rec.operation = static_cast<int>(ch.op);
        rec.side = static_cast<int>(ch.side);
        rec.price = cents(ch.quote.price_cents);
        rec.size = static_cast<double>(ch.quote.size);
        rec.is_smart_depth = s.smart;
        return rec;
    }

    Result<std::string> encode_change(const Connection& c, const DepthSub& s,
                                      const Change& ch) const {
        const auto rec = to_record(s, ch);
        return s.smart ? wire::encode_market_depth_l2(c.version, rec)
                       : wire::encode_market_depth(rec);
    }

    // The model's whole visible book as inserts from position 0. These are
    // not "streamed" records: scenario counts start after them.
    void send_snapshot(const std::shared_ptr<Connection>& c, DepthSub& s) {
        std::vector<Change> inserts;
        s.model.snapshot_inserts(inserts);
        for (const auto& ch : inserts) {
            if (!c->can_send() || !s.active || s.exhausted) return;
            emit(c, s, ch, false);
        }
        run_triggers(c);
    }

    // Sends one depth record and accounts for it.
    void emit(const std::shared_ptr<Connection>& c, DepthSub& s, const Change& ch, bool streamed) {
        send(*c, encode_change(*c, s, ch));
        ++c->depth_sent;
        ++depth_total;
        ++s.sent;
        if (streamed) {
            ++s.streamed;
            ++s.since_reset;
        }
        publish([&](SimState& st) {
            auto& info = st.depth[s.index];
            apply_change(info.book, ch);
            ++info.records_sent;
            ++st.depth_records_sent;
            for (auto& ci : st.connections) {
                if (ci.id == c->id) ++ci.depth_records_sent;
            }
        });
        if (opt.firehose_count && s.sent >= opt.firehose_count) s.exhausted = true;
        depth_end_trigger(*c, s);
        if (streamed) stream_triggers(c, s);
        connection_triggers(c, &s);
        if (streamed) run_triggers(c);
    }

    // depth-end: the subscription's depth stops for good; nothing else does.
    void depth_end_trigger(const Connection& c, DepthSub& s) {
        const std::uint64_t limit = opt.scenarios.depth_end_after;
        if (!limit || s.sent < limit || s.finished) return;
        s.finished = true;
        s.exhausted = true;
        publish([&](SimState& st) { st.depth[s.index].finished = true; });
        log->info("connection {}: depth {} ended after {} records (depth-end)", c.id, s.req_id,
                  s.sent);
    }

    // Scenario events counted per subscription over streamed records.
    void stream_triggers(const std::shared_ptr<Connection>& c, DepthSub& s) {
        const auto& sc = opt.scenarios;
        if (sc.malformed_every && s.streamed % sc.malformed_every == 0) send_garbage(*c, s);
        if (sc.notices_every && s.streamed % sc.notices_every == 0) {
            send_error(*c, s.req_id, 2152, kText2152);
        }
        if (sc.reset_317_every && s.since_reset >= sc.reset_317_every) reset(c, s);
    }

    // Scenario events counted per connection over every depth record; `s`
    // is the subscription whose record was just sent (none at session start).
    void connection_triggers(const std::shared_ptr<Connection>& c, DepthSub* s) {
        const auto& sc = opt.scenarios;
        if (!c->can_send()) return;
        if (sc.oversize_after && !c->oversized && c->depth_sent >= *sc.oversize_after) {
            c->oversized = true;
            log->info("connection {}: sending a length prefix over the maximum", c->id);
            c->pending.append("\x01\x00\x00\x00", 4);
            c->pending.append("13\0001\000", 5);
            c->wake.cancel();
            c->muted = true;
            return;
        }
        if (sc.drop_mid_frame_after && !c->dropped && c->depth_sent >= *sc.drop_mid_frame_after) {
            c->dropped = true;
            Result<std::string> frame =
                s ? encode_change(*c, *s,
                                  {Side::Bid, 0, Op::Update, s->model.visible(Side::Bid).front()})
                  : wire::encode_error_msg(c->version, {-1, 2107,
                                                        "HMDS data farm connection is inactive but "
                                                        "should be available upon demand.ushmds",
                                                        "", unix_ms()});
            if (frame) {
                log->info("connection {}: closing in the middle of a frame", c->id);
                c->pending.append(frame->substr(0, frame->size() / 2));
            }
            finish(c);
            return;
        }
        if (sc.stream_end_after && c->depth_sent >= sc.stream_end_after) {
            log->info("connection {}: closing after {} depth records", c->id, c->depth_sent);
            finish(c);
        }
    }

    void reset(const std::shared_ptr<Connection>& c, DepthSub& s) {
        if (!c->can_send() || !s.active || s.exhausted || !flowing()) return;
        send_error(*c, s.req_id, 317, kText317);
        s.queued.clear();
        s.queued_pos = 0;
        s.since_reset = 0;
        publish([&](SimState& st) {
            auto& info = st.depth[s.index];
            info.book = SimBook{};
            ++info.resets;
        });
        send_snapshot(c, s);
    }

    // One whole, well-framed frame that a client must skip without losing
    // its place: kinds rotate per connection.
    void send_garbage(Connection& c, const DepthSub& s) {
        const std::uint64_t kind = c.garbage++ % 5;
        const bool smart_field = c.version >= wire::kVersionSmartDepth;
        switch (kind) {
            case 0: {  // a message id no client knows
                wire::FrameWriter w("UNKNOWN");
                w.put(187).put(1).put("not a real message").put(42);
                send(c, std::move(w).finish());
                break;
            }
            case 1: {  // depth for a request id never made
                wire::DepthRecord rec =
                    to_record(s, {Side::Ask, 0, Op::Update, s.model.visible(Side::Ask).front()});
                rec.req_id = 900000 + static_cast<int>(c.garbage);
                send(c, wire::encode_market_depth_l2(c.version, rec));
                break;
            }
            case 2: {  // a trade for a request id never made
                wire::TickByTick t;
                t.req_id = 900000 + static_cast<int>(c.garbage);
                t.tick_type = 2;
                t.time = unix_ms() / 1000;
                t.price = cents(s.model.best_bid());
                t.size = 100;
                t.exchange = "NYSE";
                send(c, wire::encode_tick_by_tick(t));
                break;
            }
            case 3: {  // depth for the live request with a price that is no number
                wire::FrameWriter w("MARKET_DEPTH_L2");
                w.put(13).put(1).put(s.req_id).put(0).put("NSDQ").put(1).put(1).put("18x.25").put(
                    100);
                if (smart_field) w.put(true);
                send(c, std::move(w).finish());
                break;
            }
            default: {  // depth for the live request with a size that is no number
                wire::FrameWriter w("MARKET_DEPTH_L2");
                w.put(13).put(1).put(s.req_id).put(0).put("ARCA").put(1).put(0).put("187.26").put(
                    "1O0");
                if (smart_field) w.put(true);
                send(c, std::move(w).finish());
                break;
            }
        }
    }

    asio::awaitable<void> depth_pump(std::shared_ptr<Connection> c, std::shared_ptr<DepthSub> s) {
        const double rate = opt.depth_rate;
        if (rate <= 0) co_return;
        const auto period = std::max<Clock::duration>(
            std::chrono::milliseconds(1),
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate)));
        asio::steady_timer timer(io);
        auto base = Clock::now();
        std::uint64_t done = 0;
        while (s->active && c->open) {
            if (s->paused || s->exhausted || c->closing || c->muted || !flowing()) {
                s->wake.expires_at(Clock::time_point::max());
                co_await s->wake.async_wait(kTuple);
                base = Clock::now();
                done = 0;
                continue;
            }
            timer.expires_after(period);
            co_await timer.async_wait(kTuple);
            if (!s->active || !c->can_send() || s->paused || s->exhausted || !flowing()) continue;
            if (c->pending.size() > kMaxBacklog) {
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
                   flowing()) {
                if (s->queued_pos == s->queued.size()) {
                    s->queued.clear();
                    s->queued_pos = 0;
                    s->model.step(s->queued);
                    continue;
                }
                const Change ch = s->queued[s->queued_pos++];
                emit(c, *s, ch, true);
                ++done;
            }
        }
    }

    // --- firehose ----------------------------------------------------------

    void build_cycle(const Connection& c, DepthSub& s) {
        std::vector<Change> changes;
        changes.reserve(kFirehoseCycle);
        s.model.size_updates(kFirehoseCycle, changes);
        s.cycle.reserve(changes.size());
        for (const auto& ch : changes) {
            auto frame = encode_change(c, s, ch);
            if (!frame) {
                log->error("cannot encode a firehose record: {}", frame.error().text);
                continue;
            }
            s.cycle.push_back({static_cast<std::uint32_t>(s.cycle_bytes.size()),
                               static_cast<std::uint32_t>(frame->size()), ch});
            s.cycle_bytes += *frame;
        }
    }

    // Records a firehose subscription may send before a scenario must act.
    std::uint64_t budget(const Connection& c, const DepthSub& s) const {
        const auto& sc = opt.scenarios;
        std::uint64_t b = std::numeric_limits<std::uint64_t>::max();
        const auto upto = [&](std::uint64_t target, std::uint64_t at) {
            if (target > at) b = std::min(b, target - at);
        };
        if (opt.firehose_count) upto(opt.firehose_count, s.sent);
        if (sc.depth_end_after) upto(sc.depth_end_after, s.sent);
        if (sc.stream_end_after) upto(sc.stream_end_after, c.depth_sent);
        if (sc.drop_mid_frame_after && !c.dropped) upto(*sc.drop_mid_frame_after, c.depth_sent);
        if (sc.oversize_after && !c.oversized) upto(*sc.oversize_after, c.depth_sent);
        if (sc.reset_317_every) upto(sc.reset_317_every, s.since_reset);
        if (sc.malformed_every)
            b = std::min(b, sc.malformed_every - s.streamed % sc.malformed_every);
        if (sc.notices_every) b = std::min(b, sc.notices_every - s.streamed % sc.notices_every);
        if (sc.ib_lost && !ib_lost_fired) upto(sc.ib_lost->after, depth_total);
        if (sc.farm_broken && !farm_fired) upto(sc.farm_broken->after, depth_total);
        if (sc.restart && !restart_fired) upto(sc.restart->after, depth_total);
        if (sc.port_reset && !port_reset_fired) upto(sc.port_reset->after, depth_total);
        if (sc.silent_after && !silent_fired) upto(sc.silent_after, c.depth_sent);
        return b;
    }

    // Fills `out` with pre-encoded records of one firehose subscription of
    // the connection (round robin); false when none is streaming.
    bool fill_firehose(Connection& c, std::string& out) {
        if (!flowing()) return false;
        const std::size_t n = c.depth.size();
        for (std::size_t k = 0; k < n; ++k) {
            auto& sp = c.depth[(c.firehose_next + k) % n];
            DepthSub& s = *sp;
            if (!s.firehose || !s.active || s.paused || s.exhausted || s.cycle.empty()) continue;
            c.firehose_next = (c.firehose_next + k + 1) % n;
            const std::uint64_t limit = budget(c, s);
            const std::size_t first = s.cycle_pos;
            std::uint64_t count = 0;
            while (count < limit) {
                const CycleOp& op = s.cycle[s.cycle_pos];
                if (out.size() + op.length > kChunk) break;
                out.append(s.cycle_bytes, op.offset, op.length);
                s.cycle_pos = (s.cycle_pos + 1) % s.cycle.size();
                ++count;
            }
            c.depth_sent += count;
            depth_total += count;
            s.sent += count;
            s.streamed += count;
            s.since_reset += count;
            publish([&](SimState& st) {
                auto& info = st.depth[s.index];
                std::size_t i = first;
                for (std::uint64_t j = 0; j < count; ++j) {
                    apply_change(info.book, s.cycle[i].change);
                    i = (i + 1) % s.cycle.size();
                }
                info.records_sent += count;
                st.depth_records_sent += count;
                for (auto& ci : st.connections) {
                    if (ci.id == c.id) ci.depth_records_sent += count;
                }
            });
            if (opt.firehose_count && s.sent >= opt.firehose_count) s.exhausted = true;
            depth_end_trigger(c, s);
            // The shared pointer keeps the connection alive for the triggers.
            auto self = find_conn(c.id);
            if (self) {
                stream_triggers(self, s);
                connection_triggers(self, &s);
                run_triggers(self);
            }
            return true;
        }
        return false;
    }

    // --- tick by tick -------------------------------------------------------

    void on_request(const std::shared_ptr<Connection>& c, const wire::TickByTickRequest& r) {
        RequestRecord rec =
            request(c->id, RequestKind::TickByTick, 97, r.req_id, r.contract.symbol);
        rec.tick_type = r.tick_type;
        record(std::move(rec));
        if (!started(c, 97)) return;
        if (opt.scenarios.trades_refused) {
            send_error(*c, r.req_id, 10189, kText10189);
            return;
        }
        int type = 0;
        if (r.tick_type == "Last") type = 1;
        if (r.tick_type == "AllLast") type = 2;
        if (r.tick_type == "BidAsk") type = 3;
        if (r.tick_type == "MidPoint") type = 4;
        if (type == 0) {
            send_error(*c, r.req_id, 10189,
                       "Failed to request tick-by-tick data.Invalid tick type: " + r.tick_type);
            return;
        }
        const auto found = stock_request(r.contract) ? find_contracts(r.contract.symbol)
                                                     : std::vector<const SymbolInfo*>{};
        if (found.empty()) {
            send_error(*c, r.req_id, 200, kText200);
            return;
        }
        if (find_tbt(*c, r.req_id)) {
            send_error(*c, r.req_id, 322, "Error processing request.Duplicate ticker id");
            return;
        }
        const int limit = opt.limits.max_tbt_subscriptions;
        if (limit > 0 && active_tbt() >= static_cast<std::size_t>(limit)) {
            send_error(*c, r.req_id, 10190, kText10190);
            return;
        }
        const std::uint64_t seed = mix_seed(opt.seed, r.contract.symbol, 2 * tbt_ordinal++ + 1);
        auto t = std::make_shared<TbtSub>(io, seed, found.front()->start_price_cents);
        t->req_id = r.req_id;
        t->symbol = r.contract.symbol;
        t->tick_type = type;
        c->tbt.push_back(t);
        publish([&](SimState& st) {
            t->index = st.tick_by_tick.size();
            SubscriptionInfo info;
            info.connection = c->id;
            info.req_id = r.req_id;
            info.symbol = t->symbol;
            info.tick_type = r.tick_type;
            info.data_lost_before = data_lost;
            st.tick_by_tick.push_back(std::move(info));
        });
        log->info("connection {}: tick-by-tick {} {} for {}", c->id, r.req_id, r.tick_type,
                  t->symbol);
        spawn(tbt_pump(c, t), "tick-by-tick stream");
    }

    asio::awaitable<void> tbt_pump(std::shared_ptr<Connection> c, std::shared_ptr<TbtSub> t) {
        const double rate = opt.trade_rate;
        if (rate <= 0) co_return;
        const auto period =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
        std::vector<Change> scratch;
        while (t->active && c->open) {
            t->timer.expires_after(period);
            co_await t->timer.async_wait(kTuple);
            if (!t->active || !c->can_send() || !flowing()) continue;
            if (c->pending.size() > kMaxBacklog) continue;
            send_tick(*c, *t, scratch);
            // trades-end: this subscription's trades stop for good.
            const std::uint64_t limit = opt.scenarios.trades_end_after;
            if (limit && ++t->trades_sent >= limit) {
                log->info("connection {}: tick-by-tick {} ended after {} trades (trades-end)",
                          c->id, t->req_id, t->trades_sent);
                co_return;
            }
        }
    }

    void send_tick(Connection& c, TbtSub& t, std::vector<Change>& scratch) {
        // Prints follow the depth book of the same symbol on this connection
        // when there is one, so the tape and the ladder agree.
        DepthModel* model = nullptr;
        for (auto& s : c.depth) {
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
            tick.price = cents(p.price_cents);
            tick.size = static_cast<double>(p.size);
            tick.attr_mask = p.attr_mask;
            tick.exchange = std::string(trade_venues()[p.venue]);
            tick.special_conditions = std::string(p.conditions);
        } else if (t.tick_type == 3) {
            tick.bid_price = cents(model->best_bid());
            tick.ask_price = cents(model->best_ask());
            tick.bid_size = static_cast<double>(model->visible(Side::Bid).front().size);
            tick.ask_size = static_cast<double>(model->visible(Side::Ask).front().size);
        } else {
            tick.mid_point = cents(model->best_bid() + model->best_ask()) / 2.0;
        }
        send(c, wire::encode_tick_by_tick(tick));
        publish([&](SimState& st) {
            ++st.tick_by_tick[t.index].records_sent;
            ++st.trades_sent;
            for (auto& ci : st.connections) {
                if (ci.id == c.id) ++ci.trades_sent;
            }
        });
    }

    // --- cancels and the rest ------------------------------------------------

    void on_request(const std::shared_ptr<Connection>& c, const wire::CancelMktDepthRequest& r) {
        RequestRecord rec = request(c->id, RequestKind::CancelMktDepth, 11, r.req_id);
        rec.smart_depth = r.smart_depth;
        record(rec);
        publish([&](SimState& st) { st.cancels.push_back(rec); });
        if (!started(c, 11)) return;
        auto s = find_depth(*c, r.req_id);
        if (!s) return;  // silent, as TWS is
        s->active = false;
        s->wake.cancel();
        publish([&](SimState& st) { st.depth[s->index].active = false; });
        log->info("connection {}: depth {} cancelled", c->id, r.req_id);
        if (opt.scenarios.malformed_every && flowing()) {
            // A record that was already on its way when the cancel came in.
            send(*c, encode_change(
                         *c, *s, {Side::Bid, 0, Op::Update, s->model.visible(Side::Bid).front()}));
        }
    }

    void on_request(const std::shared_ptr<Connection>& c, const wire::CancelTickByTickRequest& r) {
        RequestRecord rec = request(c->id, RequestKind::CancelTickByTick, 98, r.req_id);
        record(rec);
        publish([&](SimState& st) { st.cancels.push_back(rec); });
        if (!started(c, 98)) return;
        auto t = find_tbt(*c, r.req_id);
        if (!t) return;
        t->active = false;
        t->timer.cancel();
        publish([&](SimState& st) { st.tick_by_tick[t->index].active = false; });
        log->info("connection {}: tick-by-tick {} cancelled", c->id, r.req_id);
        if (opt.scenarios.malformed_every && flowing()) {
            // One last print, as if it was already in flight.
            wire::TickByTick tick;
            tick.req_id = t->req_id;
            tick.tick_type = 2;
            tick.time = unix_ms() / 1000;
            tick.price = cents(t->own.best_bid());
            tick.size = 100;
            tick.exchange = "NYSE";
            send(*c, wire::encode_tick_by_tick(tick));
        }
    }

    void on_request(const std::shared_ptr<Connection>& c, const wire::UnknownRequest& r) {
        record(request(c->id, RequestKind::Other, r.msg_id));
        if (!started(c, r.msg_id)) return;
        if (r.msg_id == 8) {  // REQ_IDS
            send(*c, wire::encode_next_valid_id(1));
            return;
        }
        if (r.msg_id == 49) {  // REQ_CURRENT_TIME
            wire::FrameWriter w("CURRENT_TIME");
            w.put(49).put(1).put(static_cast<std::int64_t>(unix_ms() / 1000));
            send(*c, std::move(w).finish());
            return;
        }
        if (std::find(c->ignored_ids.begin(), c->ignored_ids.end(), r.msg_id) ==
            c->ignored_ids.end()) {
            c->ignored_ids.push_back(r.msg_id);
            log->info("connection {}: message id {} is not simulated; ignored", c->id, r.msg_id);
        }
    }

    // --- control -------------------------------------------------------------

    void control_reset(int conn, int req_id) {
        auto c = find_conn(conn);
        if (!c) return;
        if (auto s = find_depth(*c, req_id)) reset(c, *s);
    }

    void control_pause(int conn, int req_id, bool paused) {
        auto c = find_conn(conn);
        if (!c) return;
        auto s = find_depth(*c, req_id);
        if (!s) return;
        s->paused = paused;
        s->wake.cancel();
        c->wake.cancel();
        publish([&](SimState& st) { st.depth[s->index].paused = paused; });
    }

    // --- connectivity, farms, restarts ----------------------------------------

    bool flowing() const { return !ib_lost && !server_broken && broken_farms.empty(); }

    bool farm_broken(std::string_view farm) const {
        return std::find(broken_farms.begin(), broken_farms.end(), farm) != broken_farms.end();
    }

    static std::string farm_text(int code, std::string_view farm) {
        std::string text;
        switch (code) {
            case 2103:
                text = "Market data farm connection is broken:";
                break;
            case 2104:
                text = "Market data farm connection is OK:";
                break;
            case 2105:
                text = "HMDS data farm connection is broken:";
                break;
            case 2106:
                text = "HMDS data farm connection is OK:";
                break;
            case 2108:
                text =
                    "Market data farm connection is inactive but should be available upon demand.";
                break;
            default:
                return {};
        }
        return text.append(farm);
    }

    // An ERR_MSG with id -1 to every session that can still hear it.
    void broadcast(int code, const std::string& text) {
        for (auto& c : std::vector(conns)) {
            if (c->client_id && c->can_send()) send_error(*c, -1, code, text);
        }
    }

    void publish_flow() {
        const bool f = flowing();
        publish([&](SimState& s) { s.market_data_flowing = f; });
    }

    // After data came back: wakes every stream that waits for it and starts
    // those requested meanwhile.
    void resume_streams() {
        for (auto& c : std::vector(conns)) {
            for (auto& s : std::vector(c->depth)) {
                if (!flowing()) return;  // a scenario the new rows triggered stopped it again
                if (!s->active || !c->can_send()) continue;
                if (s->stream_due) begin_stream(c, s);
                s->wake.cancel();
            }
            c->wake.cancel();
        }
    }

    // 1101: TWS has forgotten every market-data subscription.
    void forget_subscriptions() {
        std::vector<std::size_t> depth_ended, tbt_ended;
        for (auto& c : conns) {
            for (auto& s : c->depth) {
                if (!s->active) continue;
                s->active = false;
                s->wake.cancel();
                depth_ended.push_back(s->index);
            }
            for (auto& t : c->tbt) {
                if (!t->active) continue;
                t->active = false;
                t->timer.cancel();
                tbt_ended.push_back(t->index);
            }
        }
        ++data_lost;
        publish([&](SimState& st) {
            for (const auto i : depth_ended) {
                st.depth[i].active = false;
                st.depth[i].forgotten = true;
            }
            for (const auto i : tbt_ended) {
                st.tick_by_tick[i].active = false;
                st.tick_by_tick[i].forgotten = true;
            }
            st.data_lost = data_lost;
        });
        log->info("1101: {} depth and {} tick-by-tick subscriptions forgotten", depth_ended.size(),
                  tbt_ended.size());
    }

    void control_connectivity(int code) {
        switch (code) {
            case 1100:
                ib_lost = true;
                broadcast(code, kText1100);
                break;
            case 2110:
                server_broken = true;
                broadcast(code, kText2110);
                break;
            case 1101:
                broadcast(code, kText1101);
                forget_subscriptions();
                ib_lost = server_broken = false;
                break;
            case 1102:
                broadcast(code, kText1102);
                ib_lost = server_broken = false;
                break;
            default:
                log->warn("connectivity code {} is not simulated; ignored", code);
                return;
        }
        log->info("connectivity {}: market data {}", code, flowing() ? "flows" : "stopped");
        publish_flow();
        if (flowing()) resume_streams();
    }

    void control_farm(int code, const std::string& farm) {
        const std::string text = farm_text(code, farm);
        if (text.empty()) {
            log->warn("farm notice {} is not simulated; ignored", code);
            return;
        }
        if (code == 2103 && !farm_broken(farm)) broken_farms.push_back(farm);
        if (code == 2104) {
            std::erase(broken_farms, farm);
            server_broken = false;
        }
        broadcast(code, text);
        log->info("farm notice {} {}: market data {}", code, farm, flowing() ? "flows" : "stopped");
        publish_flow();
        if (flowing()) resume_streams();
    }

    void control_restart(std::chrono::milliseconds down_for) {
        asio::error_code ec;
        acceptor.close(ec);
        for (auto& c : std::vector(conns)) finish(c);
        // The restarted TWS starts with its links up.
        ib_lost = server_broken = false;
        broken_farms.clear();
        publish_flow();
        publish([](SimState& s) {
            s.listening = false;
            ++s.restarts;
        });
        log->info("restart: every connection closed, nothing listens for {} ms", down_for.count());
        relisten.expires_after(std::max(down_for, std::chrono::milliseconds(0)));
        relisten.async_wait([this](asio::error_code e) {
            if (e) return;  // replaced by a later restart, or stopping
            auto port = listen(bound_port);
            if (!port) {
                log->error("after a restart: {}; the simulator accepts no more connections",
                           port.error().text);
                return;
            }
            publish([](SimState& s) { s.listening = true; });
            log->info("listening again on 127.0.0.1:{} after a restart", *port);
            spawn(accept_loop(), "accept loop");
        });
    }

    void control_port_reset(std::uint16_t new_port) {
        const std::string text = kText1300 + std::to_string(new_port);
        log->info("port reset to {}: every connection closed", new_port);
        for (auto& c : std::vector(conns)) {
            if (c->client_id && c->can_send()) send_error(*c, -1, 1300, text);
            finish(c);
        }
    }

    void go_silent(const std::shared_ptr<Connection>& c) {
        if (c->silent || !c->open) return;
        c->silent = true;
        c->muted = true;
        publish([&](SimState& st) {
            for (auto& info : st.connections) {
                if (info.id == c->id) info.silent = true;
            }
        });
        log->info("connection {}: silent (reads and writes nothing more)", c->id);
    }

    // Run-wide scenarios, each once per run, checked after a depth record
    // (never inside a book being sent as inserts).
    void run_triggers(const std::shared_ptr<Connection>& c) {
        const auto& sc = opt.scenarios;
        if (sc.silent_after && !silent_fired && c->can_send() && c->depth_sent >= sc.silent_after) {
            silent_fired = true;
            log->info("connection {}: going silent after {} depth records (silent)", c->id,
                      c->depth_sent);
            go_silent(c);
        }
        if (sc.ib_lost && !ib_lost_fired && depth_total >= sc.ib_lost->after) {
            ib_lost_fired = true;
            log->info("ib-lost after {} depth records", depth_total);
            control_connectivity(1100);
            ib_restore.expires_after(sc.ib_lost->down_for);
            ib_restore.async_wait([this, code = sc.ib_lost->restore_code](asio::error_code e) {
                if (!e) control_connectivity(code);
            });
        }
        if (sc.farm_broken && !farm_fired && depth_total >= sc.farm_broken->after) {
            farm_fired = true;
            log->info("farm-broken after {} depth records", depth_total);
            control_farm(2103, kMarketFarm);
            farm_restore.expires_after(sc.farm_broken->down_for);
            farm_restore.async_wait([this](asio::error_code e) {
                if (!e) control_farm(2104, kMarketFarm);
            });
        }
        if (sc.port_reset && !port_reset_fired && depth_total >= sc.port_reset->after) {
            port_reset_fired = true;
            log->info("port-reset after {} depth records", depth_total);
            control_port_reset(sc.port_reset->new_port);
        }
        if (sc.restart && !restart_fired && depth_total >= sc.restart->after) {
            restart_fired = true;
            log->info("restart after {} depth records", depth_total);
            control_restart(sc.restart->down_for);
        }
    }
};

// ---------------------------------------------------------------------------
// SimServer

SimServer::SimServer(SimOptions options) : options_(std::move(options)) {}

SimServer::~SimServer() {
    stop();
}

Result<std::uint16_t> SimServer::start() {
    if (impl_) return Error{"tws-sim already started"};
    impl_ = std::make_unique<Impl>(*this);
    auto port = impl_->listen(options_.port);
    if (!port) {
        impl_.reset();
        return port.error();
    }
    impl_->bound_port = *port;
    publish([](SimState& s) { s.listening = true; });
    impl_->spawn(impl_->accept_loop(), "accept loop");
    thread_ = std::thread([impl = impl_.get()] {
        try {
            impl->io.run();
        } catch (const std::exception& e) {
            impl->log->error("simulator thread ended by an exception: {}", e.what());
        }
    });
    port_.store(*port);
    impl_->log->info("simulator listening on 127.0.0.1:{}", *port);
    return port;
}

void SimServer::stop() {
    if (!impl_) return;
    if (thread_.joinable()) {
        asio::post(impl_->io, [impl = impl_.get()] { impl->shutdown(); });
        thread_.join();
    }
    impl_.reset();
}

std::uint16_t SimServer::port() const {
    return port_.load();
}

SimState SimServer::snapshot() const {
    std::lock_guard lock(mutex_);
    return state_;
}

bool SimServer::wait_until(const std::function<bool(const SimState&)>& pred,
                           std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pred(state_); });
}

void SimServer::observe(std::function<void(const SimState&)> fn) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(fn);
}

void SimServer::inject_reset(int connection, int req_id) {
    if (!impl_) return;
    asio::post(impl_->io, [impl = impl_.get(), connection, req_id] {
        impl->control_reset(connection, req_id);
    });
}

void SimServer::close_connection(int connection) {
    if (!impl_) return;
    asio::post(impl_->io, [impl = impl_.get(), connection] {
        if (auto c = impl->find_conn(connection)) impl->finish(c);
    });
}

void SimServer::pause_depth(int connection, int req_id) {
    if (!impl_) return;
    asio::post(impl_->io, [impl = impl_.get(), connection, req_id] {
        impl->control_pause(connection, req_id, true);
    });
}

void SimServer::resume_depth(int connection, int req_id) {
    if (!impl_) return;
    asio::post(impl_->io, [impl = impl_.get(), connection, req_id] {
        impl->control_pause(connection, req_id, false);
    });
}

void SimServer::send_connectivity(int code) {
    if (!impl_) return;
    asio::post(impl_->io, [impl = impl_.get(), code] { impl->control_connectivity(code); });
}

void SimServer::send_farm_notice(int code, std::string farm) {
    if (!impl_) return;
    asio::post(impl_->io, [impl = impl_.get(), code, farm = std::move(farm)] {
        impl->control_farm(code, farm);
    });
}

void SimServer::restart(std::chrono::milliseconds down_for) {
    if (!impl_) return;
    asio::post(impl_->io, [impl = impl_.get(), down_for] { impl->control_restart(down_for); });
}

void SimServer::send_port_reset(std::uint16_t new_port) {
    if (!impl_) return;
    asio::post(impl_->io, [impl = impl_.get(), new_port] { impl->control_port_reset(new_port); });
}

void SimServer::go_silent(int connection) {
    if (!impl_) return;
    asio::post(impl_->io, [impl = impl_.get(), connection] {
        if (auto c = impl->find_conn(connection)) impl->go_silent(c);
    });
}

}  // namespace tapewell::sim
