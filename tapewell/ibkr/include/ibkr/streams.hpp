// The depth and trade streams of a symbol, each on a bounded queue, and the
// two detached tasks that keep their requests. The depth rows go from the
// connection's reader straight into the depth queue (TwsClient::
// request_market_depth); the depth task logs the request's notices and
// errors and queues its refusal. The trade task turns the request's ticks
// into TradeUpdates on the trade queue.
//
// Each task owns its subscription and one TwsClient handle. It ends when the
// subscription ends (the connection closed), when the request is refused,
// or as soon as the queue's receiver is gone, even while no item arrives;
// it then cancels the subscription at TWS and releases its handle, so an
// abandoned session does not keep its connection, client id and depth
// subscription alive at TWS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "ibkr/client.hpp"
#include "ibkr/depth_stream_item.hpp"
#include "ibkr/stream_notes.hpp"
#include "ibkr/trade_update.hpp"
#include "rt/queue.hpp"
#include "rt/watch.hpp"

namespace tapewell::ibkr {

// Capacity of each stream's queue. When the consumer falls this far behind,
// the connection's reader (depth) or the task (trades) waits for room, and
// TWS's further messages wait in the socket.
inline constexpr std::size_t kStreamQueueCapacity = 1000;

// Logs INFO "Subscribing to market depth for {} ({} rows, smart_depth=true)",
// starts the depth task on the client's executor and returns the queue's
// receiving end at once. The task logs (target tapewell::ibkr):
//   ERROR "Failed to subscribe to market depth for {}: {}"  (request refused)
//   INFO  "Market depth subscription active for {}"
//   WARN  "Depth notice for {}: {}"  (codes 2100..2199; nothing queued)
//   ERROR "Market depth refused for {}: {}"  (route_error: RequestEnded; a
//                                     DepthRefused is queued as the last item,
//                                     waiting for room, and the task ends)
//   WARN  "Depth error for {}: {}"   (other codes; for 317 a DepthReset is
//                                     queued between the rows before and after it)
//   DEBUG "Depth receiver dropped for {}"
//   WARN  "Market depth stream ended for {}"
// `held_until_released` (may be null) is let go once the task has released
// its subscription, so its cancel is queued at the connection before any
// request made after that. When `notes` is given, the task publishes there
// every change of the request's StreamNotes (permissions missing, delayed
// data); the watch closes when the task ends.
rt::QueueReceiver<DepthStreamItem> subscribe_depth(
    std::shared_ptr<TwsClient> client, std::string symbol, std::int32_t rows,
    std::shared_ptr<void> held_until_released = {},
    std::optional<rt::WatchSender<StreamNotes>> notes = std::nullopt);

// The prints a tick-by-tick request asks TWS to send from before it went
// live (numberOfTicks; TWS's most).
inline constexpr int kBackfillPrints = 1000;

// Logs INFO "Subscribing to tick-by-tick trades for {}", starts the trade
// task (AllLast; from server version 140 with the last kBackfillPrints
// prints first, as TradeUpdates marked backfill, in TWS's order, before the
// first live one) and returns the receiving end at once. Lines:
//   ERROR "Failed to subscribe to trades for {}: {}"
//   INFO  "Trade tick subscription active for {}"
//   WARN  "Trade tick notice for {}: {}"  (codes 2100..2199)
//   ERROR "Trade ticks refused for {}: {}"  (route_error: RequestEnded; the
//                                     task ends and so does its queue)
//   WARN  "Trade tick error for {}: {}"
//   DEBUG "Trade receiver dropped for {}"
//   WARN  "Trade tick stream ended for {}"
// Only Last/AllLast ticks become trades. `notes` as for depth; a refusal
// sets StreamNotes::ended_by (TWS's text) before the queue ends.
//
// Paging further back: when `paging` is given, the task publishes there
// what the pages need (TradePaging): the request's id and symbol at once,
// then the back-fill's span and each page's answer or refusal as it goes
// into the queue. A page (request_trades_page) goes into the same queue as
// TradeUpdates marked paged, in order with the live ones; its refusal is
// logged (WARN "Older trades refused for {}: {}"), sets
// StreamNotes::older_trades_refused the first time, and leaves the stream
// running.
struct TradePaging {
    std::string symbol;
    int tick_req_id = 0;  // 0: the request could not be made
    // The connect's back-fill arrived (its prints, their oldest and newest
    // time, Unix s; 0 when it was empty).
    bool backfill_came = false;
    std::size_t backfill_prints = 0;
    std::int64_t backfill_oldest_s = 0;
    std::int64_t backfill_newest_s = 0;
    // The latest page answered: its request id, prints, oldest time.
    int page_req = 0;
    std::size_t page_prints = 0;
    std::int64_t page_oldest_s = 0;
    // The latest page refused: its request id and TWS's display text.
    int refused_req = 0;
    std::string refused_text;
    bool operator==(const TradePaging&) const = default;
};

rt::QueueReceiver<TradeUpdate> subscribe_trades(
    std::shared_ptr<TwsClient> client, std::string symbol,
    std::optional<rt::WatchSender<StreamNotes>> notes = std::nullopt,
    std::optional<rt::WatchSender<TradePaging>> paging = std::nullopt);

// Prints a page asks for (TWS's most).
inline constexpr int kPagePrints = 1000;

// Asks for the page of prints up to `end_unix_s` for the trade stream that
// `paging` describes (TwsClient::request_trade_page): its request id, or
// why it could not be asked.
Result<int> request_trades_page(TwsClient& client, const TradePaging& paging,
                                std::int64_t end_unix_s);

}  // namespace tapewell::ibkr
