// The seam between a session and TWS: what connect_inner and the session's
// supervisor need from one TWS connection (the company lookup, the depth and
// trade streams, the link state, close) and from the connect that opens it.
//
// The program uses real_tws_connector() (the TWS client of tapewell/ibkr,
// with client-id fallback); tests hand the session an in-memory fake
// (tests/integration/fake_tws_connection.hpp) through
// SessionOptions::tws, so the session's state machine runs without sockets.
//
// Every member may be called from any runtime thread.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/config.hpp"
#include "core/result.hpp"
#include "ibkr/client.hpp"
#include "ibkr/company_info.hpp"
#include "ibkr/depth_stream_item.hpp"
#include "ibkr/link_state.hpp"
#include "ibkr/stream_notes.hpp"
#include "ibkr/streams.hpp"
#include "ibkr/trade_update.hpp"
#include "rt/queue.hpp"
#include "rt/wait_any.hpp"
#include "rt/watch.hpp"

namespace tapewell::gui {

// One depth subscription as the session holds it: its records, and a watch
// that closes once the subscription is released after its receiver went
// away (its cancel is then queued at the connection before any later
// request, so a new depth request never overlaps the old one at TWS).
// `notes`: what TWS says about the stream's data (ibkr::StreamNotes); the
// watch closes when the stream ends.
struct DepthFeed {
    rt::QueueReceiver<ibkr::DepthStreamItem> records;
    rt::WatchReceiver<bool> released;
    rt::WatchReceiver<ibkr::StreamNotes> notes;
};

// One trade subscription: its trades, and its notes (a refusal by TWS sets
// StreamNotes::ended_by before the records end).
// `paging` and `ask_page`: what paging the trades further back needs
// (trade_paging.hpp); none when the connection cannot page.
struct TradeFeed {
    rt::QueueReceiver<ibkr::TradeUpdate> records;
    rt::WatchReceiver<ibkr::StreamNotes> notes;
    std::optional<rt::WatchReceiver<ibkr::TradePaging>> paging{};
    std::function<Result<int>(std::int64_t end_unix_s)> ask_page{};
};

// One subscription to a TWS display group: the group's contract as TWS
// says it ("none", "combo", "<conId>@<exchange>"), at once and at each change
// made in TWS, oldest first. Releasing it unsubscribes.
class GroupFeed {
  public:
    virtual ~GroupFeed() = default;
    // The next contract info if one is ready, without waiting.
    virtual std::optional<std::string> try_next() = 0;
    // For rt::wait_any: ready when a contract info is ready or the feed ended.
    virtual rt::WaitSource ready_source() const = 0;
    // The connection closed or TWS refused the subscription (why: `error()`).
    virtual bool ended() const = 0;
    virtual std::optional<std::string> error() const = 0;
    // Sets the group's contract (UPDATE_DISPLAY_GROUP): TWS's linked windows
    // follow; this feed does not hear it back.
    virtual Status tell(std::string_view contract_info) = 0;
};

class TwsConnection {
  public:
    virtual ~TwsConnection() = default;

    // What TWS says about its connectivity and whether the connection is up
    // (ibkr::TwsClient::link_state()).
    virtual rt::WatchReceiver<ibkr::LinkState> link_state() const = 0;

    // The company line of `symbol`, with its minimum tick and the price
    // bands of its SMART market rule when TWS answered that (empty
    // otherwise); nullopt when TWS has none or does not answer within
    // `timeout` (ibkr::fetch_company_info). Fails only when TWS does not
    // know the symbol: "Unknown symbol: {}", kind NotFound.
    virtual asio::awaitable<Result<std::optional<ibkr::CompanyInfoPayload>>> company_info(
        std::string symbol, std::chrono::milliseconds timeout) = 0;

    // Starts the depth stream of `symbol` with `rows` rows (ibkr::subscribe_depth).
    // Dropping the feed's records cancels the request at TWS.
    virtual DepthFeed subscribe_depth(const std::string& symbol, std::int32_t rows) = 0;

    // Starts the trade stream of `symbol` (ibkr::subscribe_trades).
    virtual TradeFeed subscribe_trades(const std::string& symbol) = 0;

    // TWS's display groups, most used first; empty from IB Gateway. Fails on
    // a TWS error, a closed connection or no answer within `timeout`.
    virtual asio::awaitable<Result<std::vector<int>>> display_groups(
        std::chrono::milliseconds timeout) = 0;

    // Subscribes to display group `group`.
    virtual Result<std::unique_ptr<GroupFeed>> follow_group(int group) = 0;

    // The contract with TWS's id `con_id` (its first record), nullopt when
    // TWS knows none; fails as display_groups does.
    virtual asio::awaitable<Result<std::optional<ibkr::wire::ContractDetails>>> contract_by_id(
        int con_id, std::chrono::milliseconds timeout) = 0;

    // Closes the connection now; its streams end. Idempotent; does not wait.
    virtual void close() = 0;
};

class TwsConnector {
  public:
    virtual ~TwsConnector() = default;

    // Opens a connection to args.host:args.port with client-id fallback
    // (ibkr::connect). The error's text is the connection error's, unchanged.
    virtual asio::awaitable<Result<std::shared_ptr<TwsConnection>>> connect(
        Args args, ibkr::ConnectOptions options) = 0;
};

// The connector of the program: TWS over its API socket.
std::shared_ptr<TwsConnector> real_tws_connector();

}  // namespace tapewell::gui
