#include "ibkr/client.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "core/log.hpp"
#include "core/wall_clock.hpp"
#include "ibkr/conversions.hpp"
#include "ibkr/message_router.hpp"
#include "ibkr/server_reply.hpp"
#include "rt/interval.hpp"
#include "rt/queue.hpp"

namespace tapewell::ibkr {

namespace {

using asio::ip::tcp;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Errors of TWS that end a connection attempt when they arrive during the
// handshake (the request-level codes below 1000, such as 326). Connectivity
// and farm notices (1100.., 2100..) do not.
bool ends_handshake(int code) {
    return code > 0 && code < 1000;
}

// Frames TWS may send before its version reply ("sometimes news arrives
// first"); more than this and the peer is not a TWS this client can talk to.
constexpr int kMaxFramesBeforeVersion = 16;

// The failure of a connection that ends before the server's version reply.
constexpr std::string_view kClosedBeforeHandshake =
    "TWS closed the connection before the handshake";

// Longest redirect address shown in an error (it comes from the peer).
constexpr std::size_t kMaxShownAddress = 255;

// Why a handshake failed; nothing when it succeeded.
struct HandshakeFailure {
    ConnectFailure kind = ConnectFailure::Other;
    Error error;
};
using HandshakeOutcome = std::optional<HandshakeFailure>;

// Said after a refused connection or a connect that timed out: the two
// causes a user meets first with a new TWS or IB Gateway.
constexpr const char* kApiHint = "is the API enabled in TWS, and is this its socket port?";

HandshakeFailure other_failure(std::string text) {
    return HandshakeFailure{ConnectFailure::Other, Error{std::move(text)}};
}

// Whether a frame is an ERR_MSG ("4\0..."), without decoding it.
bool is_error_frame(std::string_view payload) {
    return payload.size() >= 2 && payload[0] == '4' && payload[1] == '\0';
}

std::string tws_error_text(const wire::ErrorMsg& e) {
    return ibkr::tws_error_text(e.code, e.message);
}

// Items of a contract-details request.
struct DetailsEnd {};
using DetailsItem = std::variant<wire::ContractDetails, DetailsEnd, SubscriptionError>;

// Where a depth request's messages go: rows (converted) and resets to the
// depth stream queue, notices and errors to the subscription.
struct DepthRoute {
    rt::QueueSender<DepthItem> events;
    rt::QueueSender<DepthStreamItem> records;
};

// Where a page of past prints goes: the queue of the tick-by-tick request
// `owner` (looked up at each answer, so the page ends with that request).
struct PageRoute {
    int owner = 0;
};

}  // namespace

// ---------------------------------------------------------------------------
// Connection: everything below runs on the strand unless said otherwise.

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    explicit Connection(asio::any_io_executor executor)
        : executor_(executor),
          strand_(asio::make_strand(executor)),
          socket_(strand_),
          write_wake_(strand_),
          probe_timer_(strand_),
          link_tx_(rt::make_watch(LinkState{}).first) {}

    asio::any_io_executor executor() const { return executor_; }
    int server_version() const { return server_version_.load(std::memory_order_acquire); }
    bool is_open() const { return open_.load(std::memory_order_acquire); }
    int next_req_id() { return next_req_id_.fetch_add(1, std::memory_order_relaxed); }
    std::size_t queue_capacity() const { return queue_capacity_; }
    void set_queue_capacity(std::size_t n) { queue_capacity_ = n; }
    // Set once before the connection is shared, like the capacity.
    void set_frame_tap(std::shared_ptr<FrameTap> tap) { tap_ = std::move(tap); }
    void set_probe(ProbeTimes probe) { probe_times_ = probe; }
    FrameTap* frame_tap() const { return tap_.get(); }

    asio::strand<asio::any_io_executor> strand() const { return strand_; }

    // Thread-safe: a receiver that has seen the current link state.
    rt::WatchReceiver<LinkState> link_state() const { return link_tx_.subscribe(); }

    // Runs on the strand. The whole handshake is bounded by `timeout`: when
    // it expires the socket is closed, which ends whatever step is waiting.
    asio::awaitable<HandshakeOutcome> handshake(std::string host, std::uint16_t port,
                                                std::int32_t client_id,
                                                std::chrono::milliseconds timeout);
    // After a successful handshake: starts the reader and the writer.
    void start_io();

    // Thread-safe: registers a route and sends its request, in this order on
    // the strand, so that no answer can arrive before the route exists.
    template <class Sender>
    void open_route(int req_id, Sender sender, std::string request) {
        asio::post(strand_, [self = shared_from_this(), req_id, s = std::move(sender),
                             r = std::move(request)]() mutable {
            if (!self->is_open()) return;  // dropping the sender ends the subscription
            self->routes_.insert_or_assign(req_id, Route{std::move(s)});
            self->enqueue_write(std::move(r));
        });
    }

    // Thread-safe: writes a frame after the ones already queued (a request
    // that opens no route).
    void write(std::string frame) {
        asio::post(strand_, [self = shared_from_this(), f = std::move(frame)]() mutable {
            self->enqueue_write(std::move(f));
        });
    }

    // Thread-safe: forgets a route and, if the connection is still open,
    // sends the request's cancel frame (may be empty).
    void close_route(int req_id, std::string cancel) {
        asio::post(strand_, [self = shared_from_this(), req_id, c = std::move(cancel)]() mutable {
            const bool had = self->forget_route(req_id);
            if (had && self->is_open() && !c.empty()) self->enqueue_write(std::move(c));
        });
    }

    // Thread-safe: closes the socket once the frames already queued (such as
    // the cancels of released subscriptions) are written; the reader then
    // ends every route.
    void close() {
        asio::post(strand_, [self = shared_from_this()] {
            if (self->write_queue_.empty()) {
                self->close_now(kClosedLocally);
            } else {
                self->close_after_writes_ = true;  // the writer closes when they are out
                self->write_wake_.cancel();
            }
        });
    }

    // Thread-safe: `answer` gets market rule `rule_id` once it is known on
    // this connection: at once when it arrived before, else when it comes.
    // The rule is asked for once per connection (`request`, the first time);
    // more than kMaxRulesAsked different ids are not asked for (the wait
    // then ends without an answer, and the sender is dropped). `waiter`
    // names this wait for forget_rule_wait.
    void wait_for_rule(int rule_id, int waiter, rt::QueueSender<wire::MarketRule> answer,
                       std::string request) {
        asio::post(strand_, [self = shared_from_this(), rule_id, waiter, a = std::move(answer),
                             r = std::move(request)]() mutable {
            if (!self->is_open()) return;
            if (const auto known = self->rules_.find(rule_id); known != self->rules_.end()) {
                wire::MarketRule copy = known->second;  // try_send moves from it
                (void)a.try_send(copy);
                return;
            }
            if (!self->rules_asked_.contains(rule_id)) {
                if (self->rules_asked_.size() >= kMaxRulesAsked) return;
                self->rules_asked_.insert(rule_id);
                self->enqueue_write(std::move(r));
            }
            self->rule_waits_.push_back(RuleWait{rule_id, waiter, std::move(a)});
        });
    }
    // Thread-safe: forgets the wait `waiter` (answered or not).
    void forget_rule_wait(int waiter) {
        asio::post(strand_, [self = shared_from_this(), waiter] {
            std::erase_if(self->rule_waits_, [&](const RuleWait& w) { return w.waiter == waiter; });
        });
    }
    int next_rule_waiter() { return next_rule_waiter_.fetch_add(1, std::memory_order_relaxed); }

    // Different market rules asked for on one connection, at most (a
    // contract lists a handful; the answers are kept for the connection).
    static constexpr std::size_t kMaxRulesAsked = 64;

  private:
    struct RuleWait {
        int rule_id = 0;
        int waiter = 0;
        rt::QueueSender<wire::MarketRule> answer;
    };

    using Route = std::variant<DepthRoute, rt::QueueSender<TickItem>, rt::QueueSender<DetailsItem>,
                               rt::QueueSender<GroupItem>, PageRoute>;

    // Forgets route `req_id` and the pages asked for on its behalf; false
    // when there was none.
    bool forget_route(int req_id) {
        if (routes_.erase(req_id) == 0) return false;
        std::erase_if(routes_, [req_id](const auto& r) {
            const auto* page = std::get_if<PageRoute>(&r.second);
            return page != nullptr && page->owner == req_id;
        });
        return true;
    }

    // The route of `req_id` if it is of kind R; nullptr otherwise.
    template <class R>
    R* find_route(int req_id) {
        auto it = routes_.find(req_id);
        return it == routes_.end() ? nullptr : std::get_if<R>(&it->second);
    }

    static constexpr std::string_view kClosedLocally = "closed by this program";

    asio::awaitable<HandshakeOutcome> handshake_steps(std::string host, std::uint16_t port,
                                                      std::int32_t client_id);
    asio::awaitable<Result<std::optional<std::string>>> read_frame_during_handshake();
    void keep_first_bytes(std::size_t n);
    asio::awaitable<void> read_loop();
    asio::awaitable<void> probe_loop();
    void heard_again();
    bool stage_row(std::string_view payload, int version);
    bool flush_stage_now();
    asio::awaitable<void> send_first_staged();
    asio::awaitable<void> flush_stage();
    asio::awaitable<void> dispatch(std::string_view payload);
    template <class Item>
    asio::awaitable<void> deliver(rt::QueueSender<Item>* sender, Item item);
    void handle_global_error(const wire::ErrorMsg& e, ErrorRoute route);
    static RequestKind kind_of(const Route& route);
    void note_malformed(int message_id, const Error& error);
    void note_cut_texts(wire::InMsg message, int texts);
    void publish_link_if_changed(const LinkState& before);

    void enqueue_write(std::string frame);
    asio::awaitable<void> write_loop();
    // Closes the socket at once and wakes the writer to end; the first close
    // (of any cause) marks the link state closed with `reason`.
    void close_now(std::string_view reason);

    asio::any_io_executor executor_;
    asio::strand<asio::any_io_executor> strand_;
    tcp::socket socket_;
    wire::FrameReader frames_;
    std::array<char, 64 * 1024> read_buffer_{};
    std::atomic<int> server_version_{0};
    std::atomic<bool> open_{false};
    std::atomic<int> next_req_id_{1};
    std::unordered_map<int, Route> routes_;
    // Market rules: the ids asked for, their answers and who waits for them.
    std::unordered_set<int> rules_asked_;
    std::unordered_map<int, wire::MarketRule> rules_;
    std::vector<RuleWait> rule_waits_;
    std::atomic<int> next_rule_waiter_{1};
    // Frames to write, oldest first; the front one stays here while it is
    // being written (the socket reads from it). Only the writer pops.
    std::deque<std::string> write_queue_;
    bool close_after_writes_ = false;
    // The writer sleeps on this timer, set to expire never; cancelling it
    // wakes the writer.
    asio::steady_timer write_wake_;
    // The hung-TWS probe (hang_probe.hpp): the reader counts its reads and
    // says when it waits on the socket; probe_loop() tells the probe both on
    // its timer.
    ProbeTimes probe_times_;          // set once before the connection is shared
    std::optional<HangProbe> probe_;  // made by probe_loop() as it starts
    asio::steady_timer probe_timer_;
    std::uint64_t reads_ = 0;
    bool reading_ = false;  // the reader waits for bytes from TWS (not for a consumer)
    std::unordered_set<int> reported_ids_;  // message ids already logged as skipped or malformed
    // Texts from TWS longer than their bound (wire.hpp), cut; the first one
    // is warned about.
    std::uint64_t texts_cut_ = 0;
    // Depth rows of the current read, converted and waiting to be handed to
    // their route's queue in one go (one lock and at most one wake-up of the
    // consumer per batch instead of per row). All for the route staged_req_.
    static constexpr std::size_t kMaxStaged = 256;
    std::vector<DepthStreamItem> staged_;
    int staged_req_ = 0;
    DepthUpdate row_;  // the row being decoded, before it is staged
    std::string address_;
    std::uint16_t port_ = 0;
    std::size_t queue_capacity_ = 1024;  // set once before the connection is shared
    std::shared_ptr<FrameTap> tap_;      // likewise
    // When the bytes being cut into frames arrived (wall clock, ns), for the tap.
    std::int64_t arrival_ns_ = 0;
    // The connection's link state as the strand knows it, and its watch.
    LinkState link_;
    rt::WatchSender<LinkState> link_tx_;
    // The server's first bytes, until its first whole frame: shown in the
    // error when they turn out to be text rather than a TWS frame.
    std::string first_bytes_;
    bool got_frame_ = false;
};

void Connection::keep_first_bytes(std::size_t n) {
    if (got_frame_ || first_bytes_.size() >= kAnswerLineMax) return;
    first_bytes_.append(read_buffer_.data(), std::min(n, kAnswerLineMax - first_bytes_.size()));
}

asio::awaitable<Result<std::optional<std::string>>> Connection::read_frame_during_handshake() {
    for (;;) {
        auto next = frames_.next();
        if (!next.ok()) {
            if (!got_frame_ && text_answer_line(first_bytes_)) {
                // A web server or the like: read on until its first line is
                // whole (or it stops), so the error can show it.
                while (!answer_line_complete(first_bytes_)) {
                    auto [ec, n] =
                        co_await socket_.async_read_some(asio::buffer(read_buffer_), kTuple);
                    if (ec) break;
                    keep_first_bytes(n);
                }
                co_return Error{
                    fmt::format("the server at {} is not TWS or IB Gateway: it answered \"{}\"",
                                address_, *text_answer_line(first_bytes_))};
            }
            co_return Error{"corrupt stream from TWS: " + next.error().text};
        }
        if (*next) {
            got_frame_ = true;
            co_return std::optional<std::string>(std::string(**next));
        }
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(read_buffer_), kTuple);
        if (ec == asio::error::eof || ec == asio::error::connection_reset) {
            co_return std::optional<std::string>();
        }
        if (ec)
            co_return Error{
                fmt::format("reading from TWS at {} failed: {}", address_, ec.message())};
        keep_first_bytes(n);
        frames_.feed(read_buffer_.data(), n);
    }
}

asio::awaitable<HandshakeOutcome> Connection::handshake(std::string host, std::uint16_t port,
                                                        std::int32_t client_id,
                                                        std::chrono::milliseconds timeout) {
    address_ = fmt::format("{}:{}", host, port);
    port_ = port;
    auto timed_out = std::make_shared<bool>(false);
    asio::steady_timer timer(strand_, timeout);
    timer.async_wait([self = shared_from_this(), timed_out](std::error_code ec) {
        if (ec) return;
        *timed_out = true;
        self->close_now("connecting timed out");
    });
    auto steps = handshake_steps(std::move(host), port, client_id);
    HandshakeOutcome outcome = co_await std::move(steps);
    timer.cancel();
    if (*timed_out) {
        // Whatever the closed socket made the steps report, the cause is the time.
        co_return other_failure(fmt::format("connecting to TWS at {} timed out after {}; {}",
                                            address_, timeout, kApiHint));
    }
    co_return outcome;
}

asio::awaitable<HandshakeOutcome> Connection::handshake_steps(std::string host, std::uint16_t port,
                                                              std::int32_t client_id) {
    tcp::resolver resolver(strand_);
    const std::string service = std::to_string(port);
    auto resolving = resolver.async_resolve(host, service, tcp::resolver::numeric_service, kTuple);
    auto [rec, endpoints] = co_await std::move(resolving);
    if (rec) co_return other_failure(fmt::format("cannot resolve {}: {}", host, rec.message()));

    auto [cec, endpoint] = co_await asio::async_connect(socket_, endpoints, kTuple);
    if (cec) {
        // Nothing listens there: most often TWS's API is off or its socket
        // port is another one. The user can act on that; say it.
        const bool refused = cec == asio::error::connection_refused;
        co_return other_failure(fmt::format("cannot connect to {}: {}{}{}", address_, cec.message(),
                                            refused ? "; " : "", refused ? kApiHint : ""));
    }
    std::error_code nodelay_failed;  // only latency would suffer: ignored on purpose
    socket_.set_option(tcp::no_delay(true), nodelay_failed);
    auto keepalive = enable_keepalive(socket_.native_handle(), kTwsKeepalive);
    if (!keepalive.ok()) {
        log::ibkr()->warn(
            "The TWS connection to {} has no keepalive ({}): a link that dies "
            "silently will not be noticed",
            address_, keepalive.error().text);
    }

    const std::string hello = wire::encode_client_hello();
    auto [wec, wn] = co_await asio::async_write(socket_, asio::buffer(hello), kTuple);
    if (wec) {
        co_return other_failure(
            fmt::format("writing to TWS at {} failed: {}", address_, wec.message()));
    }

    const HandshakeFailure early_eof{
        ConnectFailure::ClosedDuringHandshake,
        Error{fmt::format("connection to TWS at {} closed during the handshake (early eof)",
                          address_)}};

    // The server's version reply; up to kMaxFramesBeforeVersion other frames
    // before it are skipped. Frames live outside the loops and no `continue`
    // follows a co_await: GCC 12 destroys loop-scoped coroutine locals twice
    // on such paths.
    Result<std::optional<std::string>> frame = Error{"no frame yet"};
    FirstFrame first = OtherFrame{};
    std::optional<int> version;
    int skipped = 0;
    while (!version) {
        frame = co_await read_frame_during_handshake();
        if (!frame.ok()) co_return other_failure(std::move(frame).error().text);
        // Closed before the version reply: the client id is sent only after
        // it, so another id cannot help.
        if (!*frame) co_return other_failure(std::string(kClosedBeforeHandshake));
        first = classify_first_frame(**frame);
        if (const auto* reply = std::get_if<VersionReply>(&first)) {
            version = reply->server_version;
        } else if (const auto* redirect = std::get_if<RedirectReply>(&first)) {
            co_return other_failure(fmt::format(
                "TWS at {} redirected the connection to {}; connect to that address instead",
                address_, printable(redirect->address, kMaxShownAddress)));
        } else if (++skipped > kMaxFramesBeforeVersion) {
            co_return other_failure(fmt::format(
                "the server at {} sent {} messages but no version reply; it is not TWS or IB "
                "Gateway, or speaks a protocol this client does not know",
                address_, skipped));
        } else {
            const std::string_view payload = **frame;
            log::ibkr()->info("Skipping a TWS message before the version reply (id \"{}\")",
                              printable(payload.substr(0, payload.find('\0')), 16));
        }
    }
    if (*version < wire::kMinAcceptedVersion || *version > wire::kClientMaxVersion) {
        co_return other_failure(fmt::format(
            "TWS at {} negotiated server version {}; this client supports {}..{} (upgrade TWS "
            "or IB Gateway)",
            address_, *version, wire::kMinAcceptedVersion, wire::kClientMaxVersion));
    }
    server_version_.store(*version, std::memory_order_release);

    auto start = wire::encode_start_api(client_id);
    if (!start.ok()) co_return other_failure(std::move(start).error().text);
    auto [sec, sn] = co_await asio::async_write(socket_, asio::buffer(*start), kTuple);
    if (sec) {
        co_return other_failure(
            fmt::format("writing to TWS at {} failed: {}", address_, sec.message()));
    }

    bool have_next_id = false;
    bool have_accounts = false;
    while (!(have_next_id && have_accounts)) {
        frame = co_await read_frame_during_handshake();
        if (!frame.ok()) co_return other_failure(std::move(frame).error().text);
        if (!*frame) co_return early_eof;
        const std::string_view payload = **frame;
        auto id = wire::message_id(payload);
        if (!id.ok()) {
            note_malformed(-1, id.error());
        } else {
            switch (static_cast<wire::InMsg>(*id)) {
                case wire::InMsg::NextValidId:
                    have_next_id = true;
                    break;
                case wire::InMsg::ManagedAccounts:
                    have_accounts = true;
                    break;
                case wire::InMsg::Error: {
                    auto e = wire::decode_error(payload, *version);
                    if (!e.ok()) {
                        note_malformed(*id, e.error());
                        break;
                    }
                    note_cut_texts(wire::InMsg::Error, e->texts_cut);
                    // The kind, never the text, says whether another id may do.
                    if (tws_error_kind(e->code) == ErrorKind::ClientIdInUse) {
                        co_return HandshakeFailure{
                            ConnectFailure::ClientIdInUse,
                            Error{tws_error_text(*e), ErrorKind::ClientIdInUse}};
                    }
                    if (ends_handshake(e->code)) co_return other_failure(tws_error_text(*e));
                    // Farm notices update the link state already.
                    handle_global_error(*e, route_error(e->code, RequestKind::None));
                    if (e->code == kApiPortMovedCode) {
                        // TWS drops this connection to listen on another port.
                        const std::string to =
                            link_.moved_to_port ? fmt::format(" to {}", *link_.moved_to_port) : "";
                        co_return other_failure(fmt::format(
                            "TWS at {} moved its API port{}; connect to the new port instead",
                            address_, to));
                    }
                    break;
                }
                default:
                    break;  // order replays and the like: not ours
            }
        }
    }
    open_.store(true, std::memory_order_release);
    co_return std::nullopt;
}

void Connection::start_io() {
    auto logged = [address = address_](const char* which) {
        return [address, which](std::exception_ptr e) {
            if (!e) return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                log::ibkr()->error("TWS {} for {} failed: {}", which, address, ex.what());
            }
        };
    };
    asio::co_spawn(strand_, read_loop(), logged("reader"));
    asio::co_spawn(strand_, write_loop(), logged("writer"));
    asio::co_spawn(strand_, probe_loop(), logged("probe"));
}

asio::awaitable<void> Connection::read_loop() {
    auto self = shared_from_this();  // the reader keeps the connection object alive
    const auto log = log::ibkr();
    std::string reason(kClosedLocally);
    arrival_ns_ = wall_clock_ns();  // frames left over from the handshake's reads
    for (;;) {
        bool corrupt = false;
        const int version = server_version();
        for (;;) {
            std::string_view payload;
            const wire::FrameReader::Step step = frames_.next_frame(payload);
            if (step == wire::FrameReader::Step::Failed) {
                const std::string& text = frames_.error()->text;
                log->error("Closing the TWS connection to {}: corrupt stream: {}", address_, text);
                reason = "corrupt stream from TWS: " + text;
                corrupt = true;
                break;
            }
            if (step == wire::FrameReader::Step::NeedMore) break;
            if (tap_) {
                tap_->on_frame(payload, arrival_ns_);
                // An error may end the session before this read is done: the
                // recording gets it (and what came before it) at once.
                if (is_error_frame(payload)) tap_->on_read_done();
            }
            // Rows are staged; anything else is handled after the rows
            // staged before it, so the order of the stream is kept.
            const bool staged = stage_row(payload, version);
            if ((!staged || staged_.size() >= kMaxStaged) && !flush_stage_now()) {
                auto flushing = flush_stage();
                co_await std::move(flushing);
            }
            if (!staged) {
                auto dispatching = dispatch(payload);
                co_await std::move(dispatching);
                if (!is_open()) break;  // closed meanwhile (1300, a write error, close())
            }
        }
        if (tap_) tap_->on_read_done();
        // Everything read so far is handed over before the next read.
        if (!flush_stage_now()) {
            auto flushing = flush_stage();
            co_await std::move(flushing);
        }
        if (corrupt || !is_open()) break;
        reading_ = true;
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(read_buffer_), kTuple);
        reading_ = false;
        ++reads_;
        if (link_.not_responding) heard_again();
        if (ec) {
            if (is_open() && ec != asio::error::operation_aborted) {
                reason = ec == asio::error::eof ? std::string("closed by TWS") : ec.message();
                log->warn("TWS connection to {} ended: {}", address_, reason);
            }
            break;
        }
        if (tap_) arrival_ns_ = wall_clock_ns();
        frames_.feed(read_buffer_.data(), n);
    }
    if (texts_cut_ > 0) {
        log->info(
            "TWS at {} sent {} texts longer than this program keeps on this connection; "
            "each was cut",
            address_, texts_cut_);
    }
    // The link state says closed before any subscription can end below (a
    // close of another cause has already said so, with its own reason).
    close_now(reason);
    // Dropping every route's sender ends each subscription once its queued
    // items are consumed.
    routes_.clear();
    rule_waits_.clear();
}

// One per connection, on the strand, until it closes: the probe of a TWS
// that hangs (ProbeTimes). Silence is time in which the reader waited on the
// socket and got nothing; a reader held up by a slow consumer hears nothing
// either, and that is not TWS's silence.
asio::awaitable<void> Connection::probe_loop() {
    using Clock = std::chrono::steady_clock;
    auto self = shared_from_this();
    const auto log = log::ibkr();
    HangProbe& probe = probe_.emplace(probe_times_, Clock::now());
    std::uint64_t reads_seen = reads_;
    while (is_open()) {
        probe_timer_.expires_after(probe.check_period());
        auto [ec] = co_await probe_timer_.async_wait(kTuple);
        if (ec || !is_open()) break;
        const bool heard = reads_ != reads_seen || !reading_;
        reads_seen = reads_;
        const HangProbe::Verdict verdict = probe.check(Clock::now(), heard);
        if (verdict.close) {
            const std::string limit = probe.silence_limit_text();
            log->warn("Closing the TWS connection to {}: nothing from TWS for {}", address_, limit);
            close_now("TWS sent nothing for " + limit);
            break;
        }
        if (verdict.not_responding && !link_.not_responding) {
            log->warn(
                "TWS at {} is not responding: nothing for {} ms, a time request unanswered",
                address_,
                std::chrono::duration_cast<std::chrono::milliseconds>(verdict.silence).count());
            const LinkState before = link_;
            link_.not_responding = true;
            publish_link_if_changed(before);
        }
        if (verdict.send_time_request) {
            auto request = wire::encode_req_current_time();
            if (request.ok()) enqueue_write(std::move(request).value());
        }
    }
}

// The reader heard from TWS after the link was marked not responding.
void Connection::heard_again() {
    log::ibkr()->info("TWS at {} is responding again", address_);
    const LinkState before = link_;
    link_.not_responding = false;
    publish_link_if_changed(before);
}

// Hands `item` to `sender`, waiting for room when the consumer is behind.
// Callers build the delivery as a named awaitable and then co_await it: GCC 12
// destroys temporaries that sit inside a co_await operand twice.
template <class Item>
asio::awaitable<void> Connection::deliver(rt::QueueSender<Item>* sender, Item item) {
    if (sender->try_send(item)) co_return;
    // `sender` lives in routes_, which other handlers on the strand may change
    // while this waits: wait on a copy, taken before the first suspension.
    rt::QueueSender<Item> waiting = *sender;
    auto send = waiting.send(std::move(item));
    const bool delivered = co_await std::move(send);
    // Not delivered: the consumer is gone and the item is dropped. The route
    // stays: the owner's close_route, posted as it let go and maybe still
    // behind this reader on the strand, removes it and sends the request's
    // cancel, which it would skip for a route already forgotten.
    (void)delivered;
}

// Counts the texts a record had cut; the first of the connection logs a WARN.
void Connection::note_cut_texts(wire::InMsg message, int texts) {
    if (texts == 0) [[likely]]
        return;
    if (texts_cut_ == 0) {
        log::ibkr()->warn(
            "TWS at {} sent a text longer than this program keeps (in {}): such texts are cut "
            "to their limit ({} bytes for a name, {} for a company text, {} for a message) and "
            "end in \"{}\"; warned once per connection",
            address_, wire::in_message_name(static_cast<int>(message)), wire::kMaxNameText,
            wire::kMaxLongText, wire::kMaxMessageText, wire::kCutMark);
    }
    texts_cut_ += static_cast<std::uint64_t>(texts);
}

void Connection::note_malformed(int message_id, const Error& error) {
    if (reported_ids_.insert(message_id).second) {
        log::ibkr()->warn("Dropping malformed TWS message (id {}) from {}: {}", message_id,
                          address_, error.text);
    }
}

// An error for no open request, or a message about the link itself, whatever
// its id: those are about the connection, never about one request.
void Connection::handle_global_error(const wire::ErrorMsg& e, ErrorRoute route) {
    if (is_tws_notice(e.code)) {
        log::ibkr()->info("TWS notice {}: {}", e.code, e.message);
    } else {
        log::ibkr()->warn("TWS error {}: {}", e.code, e.message);
    }
    if (route.action != ErrorAction::Link) return;
    const LinkState before = link_;
    apply_tws_message(link_, e.code, e.message);
    publish_link_if_changed(before);
    if (!ends_connection(e.code)) return;
    if (e.code == kApiPortMovedCode) {
        // TWS drops the connection itself; closing it here too means no
        // request goes out into a connection that is going away.
        if (link_.moved_to_port) {
            log::ibkr()->warn("TWS moved its API port from {} to {}", port_, *link_.moved_to_port);
            close_now(fmt::format("TWS moved its API port to {}", *link_.moved_to_port));
        } else {
            log::ibkr()->warn("TWS moved its API port from {} (the new port was not given)", port_);
            close_now("TWS moved its API port");
        }
        return;
    }
    // TWS is not connected (504): nothing asked on this connection will be
    // answered; closing it lets the session connect again, with its backoff.
    log::ibkr()->warn("Closing the TWS connection to {}: {}", address_, tws_error_text(e));
    close_now(tws_error_text(e));
}

RequestKind Connection::kind_of(const Route& route) {
    if (std::holds_alternative<DepthRoute>(route)) return RequestKind::MarketDepth;
    if (std::holds_alternative<rt::QueueSender<TickItem>>(route)) return RequestKind::TickByTick;
    if (std::holds_alternative<rt::QueueSender<GroupItem>>(route)) return RequestKind::DisplayGroup;
    if (std::holds_alternative<PageRoute>(route)) return RequestKind::HistoricalTicks;
    return RequestKind::ContractDetails;
}

void Connection::publish_link_if_changed(const LinkState& before) {
    if (!(link_ == before)) link_tx_.send(link_);
}

// The hottest message, without a coroutine: a depth row for a depth route
// is converted into the stage. False: not staged (another message, or a row
// for another route while the rows staged for the previous one wait for
// room); the caller hands the stage over and then dispatch()es the frame.
bool Connection::stage_row(std::string_view payload, int version) {
    // Read in place: the market maker goes straight from the payload into
    // the row.
    wire::DepthRecordView view;
    auto read = wire::decode_market_depth_l2_in_place(payload, version, view);
    if (!read.ok()) {
        note_malformed(static_cast<int>(wire::InMsg::MarketDepthL2), read.error());
        return true;
    }
    if (!*read) return false;
    if (view.market_maker_cut) [[unlikely]]
        note_cut_texts(wire::InMsg::MarketDepthL2, 1);
    depth_update_from(view, row_);
    const int req_id = view.req_id;
    if (staged_.empty() || req_id != staged_req_) {
        // The first row of a stage, or a row for another route: the rows
        // staged for the previous route go first.
        if (!flush_stage_now()) return false;
        if (find_route<DepthRoute>(req_id) == nullptr) {
            return true;  // cancelled, never ours, or another kind: dropped on purpose
        }
        staged_req_ = req_id;
    }
    // While rows are staged the reader has not suspended since it found their
    // route, so the route is still there: no lookup per row.
    staged_.emplace_back(std::in_place_type<DepthUpdate>, row_);
    return true;
}

// Hands the staged rows over as far as the queue has room, without waiting.
// True when the stage is empty afterwards (rows for a route or a consumer
// that is gone are dropped).
bool Connection::flush_stage_now() {
    if (staged_.empty()) return true;
    auto* route = find_route<DepthRoute>(staged_req_);
    const std::size_t sent = route == nullptr ? 0 : route->records.try_send_some(staged_);
    if (sent == staged_.size() || route == nullptr || route->records.closed()) {
        staged_.clear();
        return true;
    }
    staged_.erase(staged_.begin(), staged_.begin() + static_cast<std::ptrdiff_t>(sent));
    return false;
}

// The consumer is behind: waits for room for the first staged row.
asio::awaitable<void> Connection::send_first_staged() {
    auto* route = find_route<DepthRoute>(staged_req_);
    if (route == nullptr) {
        staged_.clear();
        co_return;
    }
    // Other handlers on the strand may change routes_ while this waits.
    rt::QueueSender<DepthStreamItem> waiting = route->records;
    DepthStreamItem first = std::move(staged_.front());
    staged_.erase(staged_.begin());
    auto send = waiting.send(std::move(first));
    const bool delivered = co_await std::move(send);
    if (!delivered) staged_.clear();  // the consumer is gone: see deliver()
}

// Hands every staged row over, waiting for room as needed.
asio::awaitable<void> Connection::flush_stage() {
    bool empty = flush_stage_now();
    while (!empty) {
        auto sending = send_first_staged();
        co_await std::move(sending);
        empty = flush_stage_now();
    }
}

asio::awaitable<void> Connection::dispatch(std::string_view payload) {
    const int version = server_version();
    auto id = wire::message_id(payload);
    if (!id.ok()) {
        note_malformed(-1, id.error());
        co_return;
    }
    switch (route_message(*id)) {
        case MessageRole::DepthRow: {
            auto rec = *id == static_cast<int>(wire::InMsg::MarketDepthL2)
                           ? wire::decode_market_depth_l2(payload, version)
                           : wire::decode_market_depth(payload, version);
            if (!rec.ok()) {
                note_malformed(*id, rec.error());
                co_return;
            }
            note_cut_texts(static_cast<wire::InMsg>(*id), rec->texts_cut);
            auto* route = find_route<DepthRoute>(rec->req_id);
            if (route == nullptr) co_return;  // cancelled or never ours: dropped on purpose
            auto delivery = deliver(&route->records,
                                    DepthStreamItem{depth_update_from(std::move(rec).value())});
            co_await std::move(delivery);
            co_return;
        }
        case MessageRole::Tick: {
            auto tick = wire::decode_tick_by_tick(payload, version);
            if (!tick.ok()) {
                note_malformed(*id, tick.error());
                co_return;
            }
            note_cut_texts(wire::InMsg::TickByTick, tick->texts_cut);
            auto* route = find_route<rt::QueueSender<TickItem>>(tick->req_id);
            if (route == nullptr) co_return;
            auto delivery = deliver(route, TickItem{std::move(tick).value()});
            co_await std::move(delivery);
            co_return;
        }
        case MessageRole::HistoricalTrades: {
            auto past = wire::decode_historical_ticks_last(payload);
            if (!past.ok()) {
                note_malformed(*id, past.error());
                co_return;
            }
            note_cut_texts(wire::InMsg::HistoricalTicksLast, past->texts_cut);
            int owner = past->req_id;
            if (const auto* page = find_route<PageRoute>(past->req_id)) {
                owner = page->owner;
                routes_.erase(past->req_id);  // one answer ends a page
            }
            auto* route = find_route<rt::QueueSender<TickItem>>(owner);
            if (route == nullptr) co_return;
            auto delivery = deliver(route, TickItem{std::move(past).value()});
            co_await std::move(delivery);
            co_return;
        }
        case MessageRole::ContractData: {
            auto details = wire::decode_contract_data(payload, version);
            if (!details.ok()) {
                note_malformed(*id, details.error());
                co_return;
            }
            note_cut_texts(wire::InMsg::ContractData, details->texts_cut);
            auto* route = find_route<rt::QueueSender<DetailsItem>>(details->req_id);
            if (route == nullptr) co_return;
            auto delivery = deliver(route, DetailsItem{std::move(details).value()});
            co_await std::move(delivery);
            co_return;
        }
        case MessageRole::ContractDataEnd: {
            auto end = wire::decode_contract_data_end(payload);
            if (!end.ok()) {
                note_malformed(*id, end.error());
                co_return;
            }
            const int req = end->req_id;
            auto* route = find_route<rt::QueueSender<DetailsItem>>(req);
            if (route == nullptr) co_return;
            auto delivery = deliver(route, DetailsItem{DetailsEnd{}});
            co_await std::move(delivery);
            routes_.erase(req);
            co_return;
        }
        case MessageRole::Error: {
            auto e = wire::decode_error(payload, version);
            if (!e.ok()) {
                note_malformed(*id, e.error());
                co_return;
            }
            note_cut_texts(wire::InMsg::Error, e->texts_cut);
            const auto it = e->id < 0 ? routes_.end() : routes_.find(e->id);
            const RequestKind kind = it == routes_.end() ? RequestKind::None : kind_of(it->second);
            const ErrorRoute route = route_error(e->code, kind);
            if (kind == RequestKind::None || route.action == ErrorAction::Link) {
                handle_global_error(*e, route);
                co_return;
            }
            const int req = e->id;
            const bool ends = route.action == ErrorAction::RequestEnded;
            if (kind == RequestKind::HistoricalTicks) {
                if (route.action == ErrorAction::Notice) {
                    handle_global_error(*e, route);  // the page is still awaited
                    co_return;
                }
                const int owner = std::get<PageRoute>(it->second).owner;
                routes_.erase(req);  // TWS sends no answer after an error
                auto* ticks = find_route<rt::QueueSender<TickItem>>(owner);
                if (ticks == nullptr) co_return;
                PageError refused{
                    req, SubscriptionError{e->code, route.kind, e->message, tws_error_text(*e)}};
                auto delivery = deliver(ticks, TickItem{std::move(refused)});
                co_await std::move(delivery);
                co_return;
            }
            if (route.action == ErrorAction::Notice) {
                if (kind == RequestKind::ContractDetails || kind == RequestKind::DisplayGroup) {
                    handle_global_error(*e, route);  // the request goes on
                    co_return;
                }
                SubscriptionNotice notice{e->code, route.kind, e->message};
                if (auto* depth = std::get_if<DepthRoute>(&it->second)) {
                    auto delivery = deliver(&depth->events, DepthItem{std::move(notice)});
                    co_await std::move(delivery);
                } else {
                    auto* ticks = std::get_if<rt::QueueSender<TickItem>>(&it->second);
                    auto delivery = deliver(ticks, TickItem{std::move(notice)});
                    co_await std::move(delivery);
                }
                co_return;
            }
            SubscriptionError error{e->code, route.kind, e->message, tws_error_text(*e)};
            if (auto* depth = std::get_if<DepthRoute>(&it->second)) {
                if (route.action == ErrorAction::BookReset) {
                    // TWS emptied its book, so the consumer must too, before
                    // any later row: the reset goes between the rows.
                    auto reset = deliver(&depth->records, DepthStreamItem{DepthReset{}});
                    co_await std::move(reset);
                    depth = find_route<DepthRoute>(req);  // the wait may have let it go
                    if (depth == nullptr) co_return;
                }
                auto delivery = deliver(&depth->events, DepthItem{std::move(error)});
                co_await std::move(delivery);
                // TWS sends nothing more for the request and needs no cancel:
                // forgetting it ends the subscription after this error, and
                // no row can follow the error into the depth stream queue.
                if (ends) routes_.erase(req);
            } else if (auto* ticks = std::get_if<rt::QueueSender<TickItem>>(&it->second)) {
                auto delivery = deliver(ticks, TickItem{std::move(error)});
                co_await std::move(delivery);
                if (ends) forget_route(req);
            } else if (auto* groups = std::get_if<rt::QueueSender<GroupItem>>(&it->second)) {
                auto delivery = deliver(groups, GroupItem{std::move(error)});
                co_await std::move(delivery);
                routes_.erase(req);
            } else {
                // An error ends a contract-details request; no END follows.
                auto* details = std::get_if<rt::QueueSender<DetailsItem>>(&it->second);
                auto delivery = deliver(details, DetailsItem{std::move(error)});
                co_await std::move(delivery);
                routes_.erase(req);
            }
            co_return;
        }
        case MessageRole::DisplayGroup: {
            const bool list = *id == static_cast<int>(wire::InMsg::DisplayGroupList);
            std::optional<GroupItem> item;
            int req = 0;
            if (list) {
                auto groups = wire::decode_display_group_list(payload);
                if (!groups.ok()) {
                    note_malformed(*id, groups.error());
                    co_return;
                }
                req = groups->req_id;
                item.emplace(std::move(groups).value());
            } else {
                auto updated = wire::decode_display_group_updated(payload);
                if (!updated.ok()) {
                    note_malformed(*id, updated.error());
                    co_return;
                }
                note_cut_texts(wire::InMsg::DisplayGroupUpdated, updated->texts_cut);
                req = updated->req_id;
                item.emplace(std::move(updated).value());
            }
            auto* route = find_route<rt::QueueSender<GroupItem>>(req);
            if (route == nullptr) co_return;
            auto delivery = deliver(route, std::move(*item));
            co_await std::move(delivery);
            co_return;
        }
        case MessageRole::CurrentTime: {
            // The answer to the probe's time request: its round trip.
            auto answer = wire::decode_current_time(payload);
            if (!answer.ok()) {
                note_malformed(*id, answer.error());
                co_return;
            }
            const auto round_trip =
                probe_ ? probe_->answered(std::chrono::steady_clock::now()) : std::nullopt;
            if (round_trip) {
                const LinkState before = link_;
                link_.round_trip = *round_trip;
                publish_link_if_changed(before);
            }
            co_return;
        }
        case MessageRole::MarketRule: {
            auto rule = wire::decode_market_rule(payload);
            if (!rule.ok()) {
                note_malformed(*id, rule.error());
                co_return;
            }
            const int rule_id = rule->market_rule_id;
            // Not asked for here, or answered already: the first answer stands.
            if (!rules_asked_.contains(rule_id) || rules_.contains(rule_id)) co_return;
            for (RuleWait& w : rule_waits_) {
                if (w.rule_id != rule_id) continue;
                wire::MarketRule copy = *rule;  // try_send moves from it
                (void)w.answer.try_send(copy);
            }
            std::erase_if(rule_waits_, [&](const RuleWait& w) { return w.rule_id == rule_id; });
            rules_.insert_or_assign(rule_id, std::move(rule).value());
            co_return;
        }
        case MessageRole::HandshakeRepeat:
            co_return;  // answers to the handshake, repeated by TWS at times
        case MessageRole::Unused:
            if (reported_ids_.insert(*id).second) {
                log::ibkr()->info("Skipping TWS message id {} (not used by this program)", *id);
            }
            co_return;
    }
}

void Connection::enqueue_write(std::string frame) {
    if (!is_open()) return;
    write_queue_.push_back(std::move(frame));
    write_wake_.cancel();  // a writer busy writing finds the frame when it is done
}

// One per connection, on the strand: writes everything queued, in order, then
// sleeps until enqueue_write(), close() or close_now() wakes it. It ends once
// the connection is closed.
asio::awaitable<void> Connection::write_loop() {
    auto self = shared_from_this();  // the writer keeps the connection object alive
    while (is_open()) {
        if (!write_queue_.empty()) {
            auto [ec, n] =
                co_await asio::async_write(socket_, asio::buffer(write_queue_.front()), kTuple);
            write_queue_.pop_front();
            if (ec) {
                if (is_open()) {
                    log::ibkr()->warn("Writing to TWS at {} failed: {}", address_, ec.message());
                }
                close_now("writing to TWS failed: " + ec.message());
            }
        } else if (close_after_writes_) {
            close_now(kClosedLocally);
        } else {
            write_wake_.expires_at(asio::steady_timer::time_point::max());
            auto [ec] = co_await write_wake_.async_wait(kTuple);
            (void)ec;  // operation_aborted: woken
        }
    }
    write_queue_.clear();  // frames queued behind a failed write, or a close
}

void Connection::close_now(std::string_view reason) {
    // The state says closed first: a request that finds the connection
    // closed fails, and its stream ends, only after that.
    if (!link_.closed) {
        const LinkState before = link_;
        link_.closed = true;
        link_.close_reason = std::string(reason);
        publish_link_if_changed(before);
    }
    open_.store(false, std::memory_order_release);
    probe_timer_.cancel();
    // The writer drops what is still queued as it ends; the frame being
    // written stays until then, since the socket still reads from it.
    write_wake_.cancel();
    std::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

// ---------------------------------------------------------------------------
// Subscription

template <class Item>
struct Subscription<Item>::State {
    State(std::shared_ptr<Connection> c, rt::QueueReceiver<Item> r, int id, std::string cancel)
        : connection(std::move(c)),
          items(std::move(r)),
          req_id(id),
          cancel_frame(std::move(cancel)) {}
    ~State() { connection->close_route(req_id, std::move(cancel_frame)); }
    std::shared_ptr<Connection> connection;
    rt::QueueReceiver<Item> items;
    int req_id;
    std::string cancel_frame;
};

template <class Item>
Subscription<Item>::Subscription(std::shared_ptr<State> state, int req_id)
    : state_(std::move(state)), req_id_(req_id) {}

template <class Item>
Subscription<Item>::Subscription(Subscription&&) noexcept = default;
template <class Item>
Subscription<Item>& Subscription<Item>::operator=(Subscription&&) noexcept = default;
template <class Item>
Subscription<Item>::~Subscription() = default;

template <class Item>
asio::awaitable<std::optional<Item>> Subscription<Item>::next() {
    std::optional<Item> item = co_await state_->items.recv();
    co_return item;
}

template <class Item>
std::optional<Item> Subscription<Item>::try_next() {
    return state_->items.try_recv();
}

template <class Item>
rt::WaitSource Subscription<Item>::ready_source() const {
    return state_->items.readable_source();
}

template <class Item>
bool Subscription<Item>::ended() const {
    return state_->items.ended();
}

template class Subscription<DepthItem>;
template class Subscription<TickItem>;
template class Subscription<GroupItem>;

// ---------------------------------------------------------------------------
// TwsClient

TwsClient::TwsClient(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

TwsClient::~TwsClient() {
    connection_->close();
}

int TwsClient::server_version() const {
    return connection_->server_version();
}
asio::any_io_executor TwsClient::executor() const {
    return connection_->executor();
}
bool TwsClient::is_open() const {
    return connection_->is_open();
}
rt::WatchReceiver<LinkState> TwsClient::link_state() const {
    return connection_->link_state();
}
void TwsClient::close() {
    connection_->close();
}

asio::awaitable<ConnectResult> TwsClient::connect(asio::any_io_executor executor, std::string host,
                                                  std::uint16_t port, std::int32_t client_id,
                                                  ConnectOptions options) {
    auto connection = std::make_shared<Connection>(executor);
    connection->set_queue_capacity(options.subscription_queue_capacity);
    connection->set_frame_tap(options.frame_tap);
    connection->set_probe(options.probe);
    auto handshake =
        asio::co_spawn(connection->strand(),
                       connection->handshake(std::move(host), port, client_id, options.timeout),
                       asio::use_awaitable);
    HandshakeOutcome failed = co_await std::move(handshake);
    if (failed) {
        // The socket is closed before the failure is reported, so a caller's
        // next attempt (the client-id fallback) never overlaps this one at TWS.
        // The strand runs the close before the empty handler posted after it.
        connection->close();
        auto closed = asio::post(connection->strand(), asio::use_awaitable);
        co_await std::move(closed);
        co_return ConnectResult{nullptr, failed->kind, std::move(failed->error)};
    }
    if (auto* tap = connection->frame_tap()) tap->on_open(connection->server_version());
    connection->start_io();
    co_return ConnectResult{std::shared_ptr<TwsClient>(new TwsClient(std::move(connection))),
                            ConnectFailure::Other, Error{}};
}

Result<DepthSubscription> TwsClient::request_market_depth(
    const wire::Contract& contract, int rows, bool smart_depth,
    rt::QueueSender<DepthStreamItem> records) {
    if (!is_open()) return Error{"the TWS connection is closed"};
    const int version = server_version();
    const int req_id = connection_->next_req_id();
    auto request = wire::encode_req_mkt_depth(version, req_id, contract, rows, smart_depth);
    if (!request.ok()) return std::move(request).error();
    auto cancel = wire::encode_cancel_mkt_depth(version, req_id, smart_depth);
    if (!cancel.ok()) return std::move(cancel).error();
    auto [tx, rx] = rt::make_bounded_queue<DepthItem>(connection_->queue_capacity());
    if (auto* tap = connection_->frame_tap())
        tap->on_request(TappedRequest::MarketDepth, req_id, rows, contract.symbol);
    connection_->open_route(req_id, DepthRoute{std::move(tx), std::move(records)},
                            std::move(request).value());
    auto state = std::make_shared<DepthSubscription::State>(connection_, std::move(rx), req_id,
                                                            std::move(cancel).value());
    return DepthSubscription(std::move(state), req_id);
}

Result<TickSubscription> TwsClient::request_tick_by_tick(const wire::Contract& contract,
                                                         const std::string& tick_type,
                                                         int number_of_ticks, bool ignore_size) {
    if (!is_open()) return Error{"the TWS connection is closed"};
    const int version = server_version();
    const int req_id = connection_->next_req_id();
    auto request = wire::encode_req_tick_by_tick(version, req_id, contract, tick_type,
                                                 number_of_ticks, ignore_size);
    if (!request.ok()) return std::move(request).error();
    auto cancel = wire::encode_cancel_tick_by_tick(req_id);
    if (!cancel.ok()) return std::move(cancel).error();
    auto [tx, rx] = rt::make_bounded_queue<TickItem>(connection_->queue_capacity());
    if (auto* tap = connection_->frame_tap())
        tap->on_request(TappedRequest::TickByTick, req_id, 0, contract.symbol);
    connection_->open_route(req_id, std::move(tx), std::move(request).value());
    auto state = std::make_shared<TickSubscription::State>(connection_, std::move(rx), req_id,
                                                           std::move(cancel).value());
    return TickSubscription(std::move(state), req_id);
}

Result<int> TwsClient::request_trade_page(int tick_req_id, const wire::Contract& contract,
                                          std::int64_t end_unix_s, int count) {
    if (!is_open()) return Error{"the TWS connection is closed"};
    const int req_id = connection_->next_req_id();
    auto request =
        wire::encode_req_historical_ticks(server_version(), req_id, contract, end_unix_s, count);
    if (!request.ok()) return std::move(request).error();
    connection_->open_route(req_id, PageRoute{tick_req_id}, std::move(request).value());
    return req_id;
}

namespace {

// Forgets a one-answer request's route however the coroutine that awaits the
// answer ends (answer, error, time limit, cancel).
struct RouteCloser {
    std::shared_ptr<Connection> connection;
    int req_id;
    ~RouteCloser() { connection->close_route(req_id, {}); }
};

}  // namespace

asio::awaitable<Result<std::vector<wire::ContractDetails>>> TwsClient::request_contract_details(
    const wire::Contract& contract, std::chrono::milliseconds timeout) {
    if (!is_open()) co_return Error{"the TWS connection is closed"};
    const int req_id = connection_->next_req_id();
    auto request = wire::encode_req_contract_details(server_version(), req_id, contract);
    if (!request.ok()) co_return std::move(request).error();
    // Named ends rather than a structured binding: the receiver lives in this
    // coroutine's frame across suspensions.
    auto ends = rt::make_bounded_queue<DetailsItem>(64);
    rt::QueueReceiver<DetailsItem> rx = std::move(ends.second);
    if (auto* tap = connection_->frame_tap())
        tap->on_request(TappedRequest::ContractDetails, req_id, 0, contract.symbol);
    connection_->open_route(req_id, std::move(ends.first), std::move(request).value());

    // Forget the route however this coroutine ends (answer, error, cancel).
    const RouteCloser guard{connection_, req_id};

    // The time limit is the interval's second tick (its first is due at once);
    // an interval's period must be positive.
    const auto executor = co_await asio::this_coro::executor;
    rt::Interval deadline(executor, std::max(timeout, std::chrono::milliseconds(1)));
    (void)deadline.consume();
    std::vector<wire::ContractDetails> details;
    std::optional<DetailsItem> item;  // outside the loop: see the note in streams.cpp
    // Looked at in this order on every pass: the time limit, then the answer;
    // when neither is ready, one wait_any on both.
    for (;;) {
        if (deadline.due()) co_return Error{fmt::format("no answer from TWS within {}", timeout)};
        item = rx.try_recv();
        if (!item) {
            if (rx.ended()) {
                co_return Error{"the TWS connection closed before the contract details arrived"};
            }
            const rt::WaitSource sources[] = {rx.readable_source()};
            auto wait = rt::wait_any(sources, &deadline);
            co_await std::move(wait);
        } else if (auto* d = std::get_if<wire::ContractDetails>(&*item)) {
            if (details.size() < kMaxContractDetails) details.push_back(std::move(*d));
        } else if (std::holds_alternative<DetailsEnd>(*item)) {
            co_return details;
        } else {
            const auto& error = std::get<SubscriptionError>(*item);
            co_return Error{error.text, error.kind};
        }
    }
}

asio::awaitable<Result<std::vector<int>>> TwsClient::query_display_groups(
    std::chrono::milliseconds timeout) {
    if (!is_open()) co_return Error{"the TWS connection is closed"};
    const int req_id = connection_->next_req_id();
    auto request = wire::encode_query_display_groups(server_version(), req_id);
    if (!request.ok()) co_return std::move(request).error();
    auto ends = rt::make_bounded_queue<GroupItem>(4);
    rt::QueueReceiver<GroupItem> rx = std::move(ends.second);
    connection_->open_route(req_id, std::move(ends.first), std::move(request).value());
    const RouteCloser guard{connection_, req_id};

    const auto executor = co_await asio::this_coro::executor;
    rt::Interval deadline(executor, std::max(timeout, std::chrono::milliseconds(1)));
    (void)deadline.consume();
    std::optional<GroupItem> item;  // outside the loop: see the note in streams.cpp
    for (;;) {
        if (deadline.due()) co_return Error{fmt::format("no answer from TWS within {}", timeout)};
        item = rx.try_recv();
        if (!item) {
            if (rx.ended()) {
                co_return Error{"the TWS connection closed before the display groups arrived"};
            }
            const rt::WaitSource sources[] = {rx.readable_source()};
            auto wait = rt::wait_any(sources, &deadline);
            co_await std::move(wait);
        } else if (auto* list = std::get_if<wire::DisplayGroupList>(&*item)) {
            co_return std::move(list->groups);
        } else if (auto* error = std::get_if<SubscriptionError>(&*item)) {
            co_return Error{error->text, error->kind};
        }
        // An update for a query's id is not its answer: skipped.
    }
}

asio::awaitable<Result<wire::MarketRule>> TwsClient::request_market_rule(
    int rule_id, std::chrono::milliseconds timeout) {
    if (!is_open()) co_return Error{"the TWS connection is closed"};
    auto request = wire::encode_req_market_rule(server_version(), rule_id);
    if (!request.ok()) co_return std::move(request).error();
    auto ends = rt::make_bounded_queue<wire::MarketRule>(1);
    rt::QueueReceiver<wire::MarketRule> rx = std::move(ends.second);
    const int waiter = connection_->next_rule_waiter();
    connection_->wait_for_rule(rule_id, waiter, std::move(ends.first), std::move(request).value());
    struct WaitGuard {
        std::shared_ptr<Connection> connection;
        int waiter;
        ~WaitGuard() { connection->forget_rule_wait(waiter); }
    } guard{connection_, waiter};

    const auto executor = co_await asio::this_coro::executor;
    rt::Interval deadline(executor, std::max(timeout, std::chrono::milliseconds(1)));
    (void)deadline.consume();
    std::optional<wire::MarketRule> rule;  // outside the loop: see the note in streams.cpp
    for (;;) {
        if (deadline.due()) co_return Error{fmt::format("no answer from TWS within {}", timeout)};
        rule = rx.try_recv();
        if (rule) co_return std::move(*rule);
        if (rx.ended()) {
            co_return Error{
                fmt::format("market rule {} is not answered on this connection", rule_id)};
        }
        const rt::WaitSource sources[] = {rx.readable_source()};
        auto wait = rt::wait_any(sources, &deadline);
        co_await std::move(wait);
    }
}

Result<GroupSubscription> TwsClient::subscribe_to_group_events(int group) {
    if (!is_open()) return Error{"the TWS connection is closed"};
    const int version = server_version();
    const int req_id = connection_->next_req_id();
    auto request = wire::encode_subscribe_to_group_events(version, req_id, group);
    if (!request.ok()) return std::move(request).error();
    auto cancel = wire::encode_unsubscribe_from_group_events(version, req_id);
    if (!cancel.ok()) return std::move(cancel).error();
    auto [tx, rx] = rt::make_bounded_queue<GroupItem>(connection_->queue_capacity());
    connection_->open_route(req_id, std::move(tx), std::move(request).value());
    auto state = std::make_shared<GroupSubscription::State>(connection_, std::move(rx), req_id,
                                                            std::move(cancel).value());
    return GroupSubscription(std::move(state), req_id);
}

Result<Unit> TwsClient::update_display_group(int req_id, std::string_view contract_info) {
    if (!is_open()) return Error{"the TWS connection is closed"};
    auto frame = wire::encode_update_display_group(server_version(), req_id, contract_info);
    if (!frame.ok()) return std::move(frame).error();
    connection_->write(std::move(frame).value());
    return Unit{};
}

}  // namespace tapewell::ibkr
