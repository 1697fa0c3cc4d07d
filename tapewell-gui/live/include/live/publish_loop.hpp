// The live session's publish loop: it drives the session's Publisher
// (publisher.hpp, kept in AppState) from the two record streams of one
// connection and the runtime's 100 ms timer.
//
// publish_streams: applies every depth record to the publisher as it
// arrives; takes every trade, classifies it there (against the book at that
// moment) and emits its trade-update at once, unless the publisher refused
// it (a size outside 0 .. kMaxTradeSize); on each 100 ms tick runs the
// publisher's tick and emits what it says: one depth-update after a change
// of the book, and, while the heatmap is switched on (AppState::heatmap),
// one heatmap-column per new history column. A DepthReset empties the book
// (a marked column) before any later record. When the depth stream ends (the
// queue ends, or TWS refused the request: DepthRefused) it logs "IBKR depth
// stream ended" and reports the end on `ended` for the session's supervisor,
// which decides what the page is told; the loop itself emits no
// connection-status. The end of the trade stream alone ends nothing. With
// --record, every tick that published something is written to the recording
// (record::PublishTick: its time, the depth items taken so far on this
// connection's streams, and for each trade since the last one the depth
// items taken before it, counted in `taken`), and so is each depth swap
// (below, a tick of kind DepthSwap), so that a replay publishes exactly the
// same; the stop's tick is the session's owner's (stop_streams). Records
// taken from a queue are always applied, even when the shutdown signal
// arrives meanwhile.
//
// It waits on several sources with a fixed priority: the shutdown signal,
// then depth records, then trades, then the timer. It ends when the shutdown
// signal becomes true or its sender disappears. It is a task on the runtime;
// cancelling it at any wait leaves the publisher intact.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "ibkr/streams.hpp"
#include "live/app_state.hpp"
#include "live/taken_records.hpp"
#include "page/frontend.hpp"
#include "page/payloads.hpp"
#include "rt/queue.hpp"
#include "rt/watch.hpp"

namespace tapewell::gui {

// How a depth loop's stream ended, as the loop reports it: `ended` turns true
// once; `refused` holds TWS's error when it refused or ended the request
// while the connection lived. `got_rows` turns true (one report) once the
// loop has published the stream's first row. `halted` follows the publish
// step's halt (Publisher::halted) after each batch of trades.
struct DepthStreamEnd {
    bool ended = false;
    std::optional<ibkr::DepthRefused> refused;
    bool got_rows = false;
    bool halted = false;
};

// A replacement of the loop's depth stream, sent by the session's owner for
// a depth change on the same connection: the loop lets go of its current
// records and takes these (null: no replacement); the book is emptied
// (HistoryMark::Resubscribe, update count kept) at the first row of the new
// records. The old records not yet taken are dropped. Looked at right after
// the shutdown signal; a closed watch means no more replacements.
struct DepthSwap {
    std::shared_ptr<rt::QueueReceiver<ibkr::DepthStreamItem>> records;  // null: no replacement
    // A quiet stand-in while the old request is let go: the swap after it
    // brings the same change's new request (a recording sees one swap).
    bool stand_in = false;
};

asio::awaitable<void> publish_streams(
    std::shared_ptr<Frontend> app, std::shared_ptr<AppState> state,
    rt::QueueReceiver<ibkr::DepthStreamItem> depth_rx,
    rt::QueueReceiver<ibkr::TradeUpdate> trade_rx, rt::WatchReceiver<bool> shutdown_rx,
    rt::WatchSender<DepthStreamEnd> ended,
    rt::WatchReceiver<DepthSwap> depth_swaps = rt::make_watch<DepthSwap>(DepthSwap{}).second,
    std::shared_ptr<TakenRecords> taken = nullptr);

}  // namespace tapewell::gui
