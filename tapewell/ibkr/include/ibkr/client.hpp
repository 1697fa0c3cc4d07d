// TwsClient: one TWS API socket connection, shared by the tasks of a session
// through std::shared_ptr. The connection closes when the last TwsClient
// handle is released; subscriptions do not keep it open.
//
// Inside, one reader coroutine decodes frames and routes each by request id
// to the subscription that owns it; requests go through one queue on the
// connection's strand, written in order by one writer coroutine, so requests
// from different tasks never interleave.
// Every subscription hands its items over through a bounded queue: when its
// consumer falls behind, the reader waits (TCP back-pressure) rather than
// buffering without bound. Depth rows, the hottest traffic, are converted by
// the reader and go straight into the caller's depth stream queue, so a row
// is handed from thread to thread once.
//
// The connection publishes its LinkState (what TWS says about its own
// connectivity, and whether the connection is still up) through a watch.
// The socket has TCP keepalive on (kTwsKeepalive), so a link that dies
// without a FIN ends the connection too; a TWS that hangs with its socket
// open is found by the probe (hang_probe.hpp).
//
// All member functions are safe to call from any runtime thread.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "core/wire.hpp"
#include "ibkr/depth_stream_item.hpp"
#include "ibkr/frame_tap.hpp"
#include "ibkr/hang_probe.hpp"
#include "ibkr/keepalive.hpp"
#include "ibkr/link_state.hpp"
#include "rt/queue.hpp"
#include "rt/wait_any.hpp"
#include "rt/watch.hpp"

namespace tapewell::ibkr {

class Connection;  // the socket, reader, writer and routing table (client.cpp)

// A TWS error message addressed to a request, or a failure of the client
// itself (code 0). `kind` says what it means (message_router.hpp), `message`
// is TWS's own text and `text` the display text, "TWS error <code>: <message>"
// for TWS's own errors.
struct SubscriptionError {
    int code = 0;
    ErrorKind kind = ErrorKind::Other;
    std::string message;
    std::string text;
};

// An informational TWS message (codes 2100..2199) addressed to a request;
// `text` is TWS's own.
struct SubscriptionNotice {
    int code = 0;
    ErrorKind kind = ErrorKind::Other;
    std::string text;
};

// A depth subscription's own items: its rows go to the depth stream queue.
using DepthItem = std::variant<SubscriptionNotice, SubscriptionError>;
// The error that ended a page of past prints asked for on behalf of a
// tick-by-tick request (request_trade_page): the page's request id and
// TWS's error. The tick-by-tick request itself goes on.
struct PageError {
    int req_id = 0;
    SubscriptionError error;
};
// A tick-by-tick request's items: its live ticks, its back-fill (TWS's last
// prints, sent once before the live ones when the request asks for them;
// HISTORICAL_TICKS_LAST on its own request id), the answers of the pages
// asked for on its behalf (HISTORICAL_TICKS_LAST on the page's id) and
// their errors, its notices and errors.
using TickItem = std::variant<wire::TickByTick, wire::HistoricalTicksLast, SubscriptionNotice,
                              SubscriptionError, PageError>;
// A display-group request's items: the list (a query's answer) or the
// group's contract (a subscription's), or the error that ended it.
using GroupItem =
    std::variant<wire::DisplayGroupList, wire::DisplayGroupUpdated, SubscriptionError>;

// Items of one market-data request. Move-only. next() returns nullopt at the
// end of the stream: the connection closed, or TWS ended the request with an
// error (route_error() says RequestEnded), which is then the last item.
// Destroying the subscription cancels the request at TWS (cancelMktDepth / cancelTickByTickData) if
// the connection is still open and TWS has not ended it; items already in flight are then dropped.
template <class Item>
class Subscription {
  public:
    Subscription(Subscription&&) noexcept;
    Subscription& operator=(Subscription&&) noexcept;
    ~Subscription();

    int req_id() const { return req_id_; }

    // Waits for the next item. Cancellable.
    asio::awaitable<std::optional<Item>> next();
    // The next item if one is ready, without waiting.
    std::optional<Item> try_next();
    // For rt::wait_any: ready when an item is ready or the stream has ended.
    rt::WaitSource ready_source() const;
    bool ended() const;

  private:
    friend class TwsClient;
    struct State;
    Subscription(std::shared_ptr<State> state, int req_id);
    std::shared_ptr<State> state_;
    int req_id_ = 0;
};

using DepthSubscription = Subscription<DepthItem>;
using TickSubscription = Subscription<TickItem>;
// Releasing it sends UNSUBSCRIBE_FROM_GROUP_EVENTS.
using GroupSubscription = Subscription<GroupItem>;

struct ConnectOptions {
    // Limit on name resolution + TCP connect + handshake, so that a host
    // that drops packets or a TWS waiting for a manual accept does not hold
    // a connect for minutes.
    std::chrono::milliseconds timeout{10'000};
    // Capacity of each subscription's hand-over queue.
    std::size_t subscription_queue_capacity = 1024;
    // Told about the connection's traffic once it is open (frame_tap.hpp);
    // none by default.
    std::shared_ptr<FrameTap> frame_tap;
    // The hung-TWS probe's figures (hang_probe.hpp), checked by one timer
    // per connection.
    ProbeTimes probe;
};

class TwsClient;

// Why a connection attempt failed, as far as trying another client id is
// concerned.
enum class ConnectFailure {
    Other,
    ClientIdInUse,          // TWS answered START_API with error 326
    ClosedDuringHandshake,  // the connection ended after START_API, without error 326
};

// The outcome of one connection attempt: a client, or the failure's kind and
// its display text.
struct ConnectResult {
    std::shared_ptr<TwsClient> client;               // set on success only
    ConnectFailure failure = ConnectFailure::Other;  // on failure
    Error error;                                     // on failure
    bool ok() const noexcept { return client != nullptr; }
};

class TwsClient {
  public:
    // Connects to host:port with `client_id`: TCP (keepalive on), the hello
    // announcing v100..200, the server's version reply (accepted 164..200;
    // up to 16 other frames before it are skipped), START_API, and waits
    // until both NEXT_VALID_ID and MANAGED_ACCTS arrived. TWS's notices
    // during the handshake already update link_state(). Failures:
    //   ClientIdInUse: "TWS error 326: ..." (TWS then closes the socket);
    //   ClosedDuringHandshake: the connection ended after START_API was sent
    //     and before the session start, without error 326 (TWS may still
    //     have refused the id); the text contains "early eof";
    //   Other: anything else, such as a connection that ended before the
    //     server's version reply ("TWS closed the connection before the
    //     handshake": the client id is sent only after that reply, so it
    //     cannot be the cause), a timeout ("timed out"), a redirect
    //     ("TWS at {address} redirected the connection to {other address};
    //     connect to that address instead"), a peer that answers with text
    //     ("the server at {address} is not TWS or IB Gateway: it answered
    //     "{first line}""), 1300 (the API port moved), another TWS error
    //     during the handshake, an unsupported version.
    // A failed attempt's socket is closed before the failure is returned.
    static asio::awaitable<ConnectResult> connect(asio::any_io_executor executor, std::string host,
                                                  std::uint16_t port, std::int32_t client_id,
                                                  ConnectOptions options = {});

    // The keepalive applied to every TWS socket right after it connects.
    static KeepaliveSettings keepalive_settings() { return kTwsKeepalive; }

    ~TwsClient();  // closes the connection
    TwsClient(const TwsClient&) = delete;
    TwsClient& operator=(const TwsClient&) = delete;

    int server_version() const;
    asio::any_io_executor executor() const;
    bool is_open() const;

    // The connection's link state. Every change is a new version of the watch
    // (rt::WatchReceiver semantics): a session waits on changed_source() with
    // rt::wait_any. `closed` becomes true before any subscription or depth
    // stream queue of this connection ends because the connection ended. The
    // receiver starts having seen the current state. The watch's sender lives
    // as long as the connection object (past the last TwsClient handle while
    // the reader winds down).
    rt::WatchReceiver<LinkState> link_state() const;

    // Closes the connection now (frames already queued, such as cancels, are
    // still written first, as when the last handle goes); close_reason
    // "closed by this program". Idempotent; any thread; does not wait.
    void close();

    // Requests SMART (or plain) market depth. The reader converts each row
    // change and hands it straight to `records`, in arrival order, waiting
    // for room when the queue is full; a reset of the book by TWS (error 317)
    // goes there too, as a DepthReset between the rows before and after it.
    // The subscription carries the request's notices and errors (317
    // included); an error that ends the request (RequestEnded) is its
    // last item, and no row follows it into `records`. Rows for a `records`
    // whose receiver is gone are dropped.
    // `records` is held until the subscription ends or is released. Fails at
    // once when the request cannot be encoded (e.g. a NUL in the symbol) or
    // the connection is closed.
    Result<DepthSubscription> request_market_depth(const wire::Contract& contract, int rows,
                                                   bool smart_depth,
                                                   rt::QueueSender<DepthStreamItem> records);

    // Requests tick-by-tick data ("Last", "AllLast", "BidAsk", "MidPoint").
    Result<TickSubscription> request_tick_by_tick(const wire::Contract& contract,
                                                  const std::string& tick_type, int number_of_ticks,
                                                  bool ignore_size);

    // Asks for the `count` prints up to `end_unix_s` of `contract`
    // (REQ_HISTORICAL_TICKS of TRADES, all hours; server version 130 on,
    // before it fails at once) on behalf of the open tick-by-tick request
    // `tick_req_id`: the answer goes into that subscription's own queue as
    // a HistoricalTicksLast with the page's request id (returned here), in
    // order with its ticks, and TWS's error for the page as a PageError,
    // which does not end the subscription. The page is forgotten once
    // answered, refused, or when the tick-by-tick request ends; an answer
    // then is dropped. Fails at once when the request cannot be encoded or
    // the connection is closed.
    Result<int> request_trade_page(int tick_req_id, const wire::Contract& contract,
                                   std::int64_t end_unix_s, int count);

    // Requests contract details and waits for the complete list (possibly
    // empty) or an error: a TWS error for the request, the connection
    // closing, or no complete answer within `timeout` ("no answer from TWS
    // within {timeout}"; a timeout below 1 ms counts as 1 ms). However it
    // ends, the request is forgotten at once (an answer arriving later is
    // dropped). At most kMaxContractDetails records are kept. Cancellable.
    static constexpr std::size_t kMaxContractDetails = 256;
    asio::awaitable<Result<std::vector<wire::ContractDetails>>> request_contract_details(
        const wire::Contract& contract, std::chrono::milliseconds timeout);

    // The price increments of market rule `rule_id` (server version 126 on,
    // before it fails at once). The rule is asked for once per connection
    // and its answer kept: a later request of the same id is answered from
    // it, and one made while the first waits shares its answer. Fails when
    // no answer came within `timeout` ("no answer from TWS within {timeout}";
    // TWS sends nothing for an id it does not know, and MARKET_RULE carries
    // no request id an error could name), when the connection closes, or
    // when too many ids were asked for here. The decoded rule is as TWS sent
    // it (price_bands.hpp checks it). Cancellable.
    asio::awaitable<Result<wire::MarketRule>> request_market_rule(
        int rule_id, std::chrono::milliseconds timeout);

    // Display groups (TWS's colour-linked windows; server version 70 on,
    // before it each fails at once). IB Gateway has no windows: its list is
    // empty.
    // The ids of TWS's groups, most used first, or an error: a TWS error for
    // the request, the connection closing, or no answer within `timeout`.
    // Cancellable; the request is forgotten however it ends.
    asio::awaitable<Result<std::vector<int>>> query_display_groups(
        std::chrono::milliseconds timeout);
    // Follows group `group`: TWS sends its contract at once and at every
    // change made in TWS (DisplayGroupUpdated items).
    Result<GroupSubscription> subscribe_to_group_events(int group);
    // Sets the group of subscription `req_id` to `contract_info`
    // ("<conId>@<exchange>"). TWS does not echo it to this connection.
    Result<Unit> update_display_group(int req_id, std::string_view contract_info);

  private:
    explicit TwsClient(std::shared_ptr<Connection> connection);
    std::shared_ptr<Connection> connection_;
};

}  // namespace tapewell::ibkr
