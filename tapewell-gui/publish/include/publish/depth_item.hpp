// How one item of a depth stream goes into the Publisher, one definition for
// the live loop (publish_loop.cpp) and the offline replay (replay.cpp).
//
// Pure: no thread, no clock, no lock (the caller holds the publisher).
#pragma once

#include "ibkr/depth_stream_item.hpp"
#include "publish/publisher.hpp"

namespace tapewell::gui {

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

}  // namespace tapewell::gui
