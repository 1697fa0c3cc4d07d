// Starting and stopping the session of a symbol: one TWS connection, the
// depth and trade stream tasks, and the publish loop (publish_loop.hpp).
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "core/result.hpp"
#include "ibkr/client.hpp"
#include "live/app_state.hpp"
#include "live/tws_connection.hpp"
#include "page/frontend.hpp"
#include "session/reconnect_backoff.hpp"
#include "settings/settings.hpp"

namespace tapewell::gui {

// The most rows a depth change asks TWS for, and the deepest display depth
// a command can set: the page's slider's end, the deepest depth the settings
// file keeps.
inline constexpr std::int32_t kMaxDepth = static_cast<std::int32_t>(kMaxSavedDepth);
// Rows asked beyond the display depth when it outgrows the rows, so that
// the next few steps need no new request.
inline constexpr std::int32_t kRowsHeadroom = 5;

// Tunables of a session; the defaults are the program's.
struct SessionOptions {
    ibkr::ConnectOptions connect;
    std::chrono::milliseconds company_lookup_timeout{10'000};
    // Pauses between automatic reconnect attempts.
    BackoffPolicy backoff;
    // Where connections come from; null: real_tws_connector().
    std::shared_ptr<TwsConnector> tws;
};

// Stops any running session, resets the book and tracker for `symbol`
// (already trimmed and upper-cased), reports "connecting" (every event the
// page gets after it belongs to this connect), connects with client-id
// fallback, looks up the company (bounded in time), reports "live" (or
// "stale"), sets the window title, starts both streams and both loops, and
// hands the running session to its supervisor (session_supervisor.hpp).
// Holds session_lock for its whole run, so connects run one after another.
// While a session is connected, a connect of another symbol changes it on
// the same connection instead (session_supervisor.hpp): no new handshake or
// client id; its errors are the lookup's ("Unknown symbol: {}", which ends
// the session) and "Connect of {} replaced by {}" when the linked group's
// change came first. Where the session cannot change (reconnecting, say),
// the connect goes the usual way.
// Errors: "IBKR connect failed: {}", and "Unknown symbol: {}" (kind NotFound:
// TWS answered the lookup with 200; the connection is closed and no stream
// is requested), each also reported to the page as "disconnected" with that
// text as the reason; "Connect cancelled by
// disconnect" when a disconnect was requested while it ran (nothing is left
// running then; the disconnect reports the state).
asio::awaitable<Result<Unit>> connect_inner(std::shared_ptr<Frontend> app,
                                            std::shared_ptr<AppState> state, std::string symbol,
                                            SessionOptions options = {});

// Stops the session whole: the supervisor (no reconnect can start after
// this), both loops, and the TWS connection, which is closed at once so the
// subscriptions and stream tasks end with it. Clears `connected` and leaves
// the status "disconnected" without a reason. Emits nothing and never fails.
asio::awaitable<void> disconnect_inner(std::shared_ptr<AppState> state);

}  // namespace tapewell::gui
