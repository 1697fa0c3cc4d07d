// The publish step as the page sees it, one definition for the live loop
// (publish_loop.cpp) and the offline replay (replay.cpp): how one item of a
// depth stream goes into the Publisher, and what one publish tick emits.
//
// Pure: no thread, no clock (the tick's time is an argument), no lock (the
// caller holds the publisher).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "ibkr/depth_stream_item.hpp"
#include "lib/publisher.hpp"

namespace tapewell::gui {

// Receives each event: its name and payload JSON (valid during the call).
// An empty sink means nobody reads the events: none is built.
using EventSink = std::function<void(std::string_view name, std::string_view payload_json)>;

// What one item of a depth stream was.
enum class DepthItemKind {
    Row,      // a row, applied to the book
    Reset,    // TWS reset its book (317): every row is stale, the book is emptied
    Refused,  // the request's end (TWS refused or ended it): nothing applied
};

// Applies `item` to `publisher`. `clear_before_rows` says that the stream is
// a new request on the same connection (a depth change): its first row
// empties the book first (HistoryMark::Resubscribe in the history, the
// update count kept), and the flag is cleared then.
DepthItemKind apply_depth_item(Publisher& publisher, const ibkr::DepthStreamItem& item,
                               bool& clear_before_rows);
// The same for a row the caller holds as it is (the replay's in-place decode).
void apply_depth_row(Publisher& publisher, const DepthUpdate& row, bool& clear_before_rows);

// One publish tick at `time_ms` with `depth` levels shown: runs the
// publisher's tick and emits what it says, in this order: one depth-update
// after a change of the book, then, when `heatmap` is on, one heatmap-column
// for a new history column. `scratch` holds the JSON (reused from tick to
// tick).
Publisher::Tick publish_tick(Publisher& publisher, std::int64_t time_ms, std::uint64_t depth,
                             bool heatmap, std::string& scratch, const EventSink& emit);

}  // namespace tapewell::gui
