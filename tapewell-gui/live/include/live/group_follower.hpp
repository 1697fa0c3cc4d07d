// Following one of TWS's display groups (its colour-linked windows) on the
// session's connection. The supervisor runs one follower per connection and
// group (session_supervisor.hpp) and aborts it when either changes.
//
// The follower asks TWS for its list of groups once (AppState::link's
// `groups`: empty from IB Gateway, which has no windows; the follower then
// ends), subscribes to the group, and for each contract the group shows:
//   "<conId>@<exchange>"  looks the contract up by its id; a stock becomes
//                         the session's symbol through AppState::
//                         symbol_changes (marked as the group's); a newer
//                         contract during the lookup replaces it, so only
//                         the last of a quick series is asked for
//   anything else         ("none", a combo, an option, a future): the symbol
//                         stays, and the notice "TWS group <g>: not a stock"
//                         is shown until the group shows a stock again
// With lead on, each symbol whose streams start that the group did not ask
// for (AppState::streamed: one typed here) is told to the group as
// "<conId>@SMART". With `lead_at_start` the session's current symbol is told
// first, and the group's answer to the subscription (what it showed before)
// is not followed.
// Every change of AppState::link is one link-group event. Logs under
// tapewell_gui: INFO "TWS group {} shows {}", INFO "TWS has no display
// groups (IB Gateway)", WARN "TWS group {}: {}" for a failed request.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "live/app_state.hpp"
#include "live/tws_connection.hpp"
#include "page/frontend.hpp"

namespace tapewell::gui {

// The notice for a group whose contract is not a stock.
std::string group_not_a_stock(int group);

// Runs until `connection` ends, the subscription is refused, or the task is
// aborted. `group` is 1..7.
asio::awaitable<void> follow_group(std::shared_ptr<Frontend> app, std::shared_ptr<AppState> state,
                                   std::shared_ptr<TwsConnection> connection, int group,
                                   bool lead_at_start, std::chrono::milliseconds lookup_timeout);

}  // namespace tapewell::gui
