// The owner of a running session: it alone decides the session's state once
// connect_inner has started it; the TWS connection's reader and the depth
// loop only report to it.
//
//   live <--(1102, farm OK)--> stale (1100, 2110, 2103, 2105)
//   live/stale --1101--> resubscribed on the same connection, fresh book:
//                         stale "resubscribing" (empty ladder) until its first row
//   live/stale --depth raised past the rows--> depth asked again on the same
//                         connection (set_depth, AppState::rows_raised); while
//                         reconnecting, the next connection asks for the new rows
//   live/stale --connection ended (EOF, keepalive, 1300)--> reconnecting
//   reconnecting --(backoff 1 s doubling to 30 s, jitter)--> live, fresh book
//   live/stale --depth refused or ended while connected--> disconnected (ends;
//                 a refusal for the account's limit, 309, carries a hint)
//   live/stale --tape refused, permissions missing (2152, 10090), delayed
//                 data (10167)--> the same state with `tape`, `data_notice`,
//                 `delayed` set
//   live/stale --504 "Not connected"--> the connection closes: reconnecting
//   live/stale --another symbol (AppState::symbol_changes)--> connecting on
//                 the same connection: the old depth and trade requests are
//                 cancelled (the publish loop stopped, their releases queued)
//                 before the new symbol is looked up and its streams asked
//                 for; a newer change during the lookup replaces it, so only
//                 the last is streamed; trades of a symbol asked for less than
//                 15 s before wait out IB's pacing (the session's rules say
//                 until when, on the steady clock); unknown: the session ends
//
// Every change is one connection-status event (report_status). The tape is
// not the supervisor's: nothing here clears it, so trades and the last trade
// price survive a resubscribe and a reconnect. Reconnects go to
// AppState::endpoint as it is at each attempt (host, port and client id,
// with the usual client-id fallback), which set_connection changes and a
// 1300 moves. The supervisor runs until the session ends by itself or
// disconnect_inner aborts it; it never takes session_lock.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "ibkr/client.hpp"
#include "live/app_state.hpp"
#include "live/publish_loop.hpp"
#include "live/session_parts.hpp"
#include "live/tws_connection.hpp"
#include "page/frontend.hpp"
#include "rt/watch.hpp"
#include "session/reconnect_backoff.hpp"
#include "session/session_machine.hpp"

namespace tapewell::gui {

struct SupervisorOptions {
    ibkr::ConnectOptions connect;
    BackoffPolicy backoff;
    std::shared_ptr<TwsConnector> tws;  // never null
    std::chrono::milliseconds company_lookup_timeout{10'000};
};

// Runs the session that connect_inner started: `machine` holds its rules and
// where they stand, `client` is the session's live connection (also in
// state->client), `depth` the running depth stream.
asio::awaitable<void> supervise_session(std::shared_ptr<Frontend> app,
                                        std::shared_ptr<AppState> state, SessionMachine machine,
                                        std::shared_ptr<TwsConnection> client, RunningDepth depth,
                                        SupervisorOptions options);

}  // namespace tapewell::gui
