// What a session shows for what TWS says about its streams: the status while
// the connection is up, and the reason when TWS refuses the depth request.
// Shared by the live session's supervisor and the offline replay, so the
// same messages give the same states in both. Pure; any thread.
#pragma once

#include <string>

#include "ibkr/depth_stream_item.hpp"
#include "ibkr/link_state.hpp"
#include "ibkr/stream_notes.hpp"
#include "session/session_status.hpp"

namespace tapewell::gui {

// The reason shown (state "stale") after 1101 until the new depth request's
// first rows are published.
inline constexpr const char* kResubscribingReason = "resubscribing";

// Added to TWS's text when it refuses a depth request for the account's
// limit (309).
inline constexpr const char* kDepthLimitHint =
    "IB allows only a few depth subscriptions at once (3 by default), shared by every API "
    "client and TWS's own depth windows: close one, or add quote booster packs";

// Live, or stale with link.stale_reason() (else with kResubscribingReason
// while `awaiting_rows`), and the streams' notes: `tape`
// "Tape unavailable: <text>" once the trade stream was ended by TWS,
// `data_notice` the depth stream's missing permissions (else the trade
// stream's, else the refusal of its older trades), `delayed` when either
// stream is delayed.
SessionStatus flowing_status(const ibkr::LinkState& link, const ibkr::StreamNotes& depth,
                             const ibkr::StreamNotes& trades, bool awaiting_rows = false);

// The reason a session ends on: TWS's display text, and for a limit (309)
// the hint above after it.
std::string depth_refused_reason(const ibkr::DepthRefused& refused);

}  // namespace tapewell::gui
