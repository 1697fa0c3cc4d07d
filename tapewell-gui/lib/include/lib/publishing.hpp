// The two loops that turn a session's record streams into page events.
//
// ibkr_background (depth): applies every record to the book as it arrives
// and, on a 100 ms timer tick after any change, publishes one depth-update
// (ladder cut to the display depth, best prices, spread, flow metrics). A
// DepthReset empties the book before any later record. When the depth stream
// ends (the queue ends, or TWS refused the request: DepthRefused) it logs
// "IBKR depth stream ended" and reports the end on `ended` for the session's
// supervisor, which decides what the page is told; the loop itself emits no
// connection-status. Records taken from the queue are always applied, even
// when the shutdown signal arrives meanwhile.
//
// ibkr_trades_background (trades): emits one trade-update per trade.
//
// Both wait on several sources with a fixed priority: the shutdown signal,
// then records, then (depth loop) the timer. Both end when the shutdown
// signal becomes true or its sender disappears. Both are tasks on the
// runtime; cancelling them at any wait leaves the book and tracker intact.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "ibkr/streams.hpp"
#include "lib/app_handle.hpp"
#include "lib/app_state.hpp"
#include "lib/payloads.hpp"
#include "rt/queue.hpp"
#include "rt/watch.hpp"

namespace tapewell::gui {

inline constexpr std::chrono::milliseconds kPublishPeriod{100};

// How a depth loop's stream ended, as the loop reports it: `ended` turns true
// once; `refused` holds TWS's error text when it refused or ended the request
// while the connection lived.
struct DepthStreamEnd {
    bool ended = false;
    std::optional<std::string> refused;
};

// The two halves of one depth publish, callable on their own: the loop runs
// the first under the book lock and the second under the metrics lock, then
// serialises the payload with append_json (payloads.hpp).
//
// snapshot_depth: writes into `payload` the book's ladder cut to `depth`
// levels a side, its best prices, the spread when both exist and its update
// count; the flow fields are left as they are. A payload kept from the
// previous publish is reused, storage included.
void snapshot_depth(const DepthBook& book, std::uint64_t depth, DepthUpdatePayload& payload);
// add_flow_metrics: feeds the snapshot's ladder and best bid to `tracker`
// (one update) and copies the resulting flow figures into `payload`.
void add_flow_metrics(DepthUpdatePayload& payload, MetricsTracker& tracker);

asio::awaitable<void> ibkr_background(std::shared_ptr<AppHandle> app,
                                      std::shared_ptr<AppState> state,
                                      rt::QueueReceiver<ibkr::DepthStreamItem> depth_rx,
                                      rt::WatchReceiver<bool> shutdown_rx,
                                      rt::WatchSender<DepthStreamEnd> ended);

asio::awaitable<void> ibkr_trades_background(std::shared_ptr<AppHandle> app,
                                             rt::QueueReceiver<ibkr::TradeUpdate> trade_rx,
                                             rt::WatchReceiver<bool> shutdown_rx);

}  // namespace tapewell::gui
