// Starting and stopping the session of a symbol: one TWS connection, the
// depth and trade stream tasks, and the two publishing loops.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "app_handle.hpp"
#include "app_state.hpp"
#include "ibkr/client.hpp"
#include "result.hpp"

namespace tapewell::gui {

// Tunables of a session; the defaults are the program's.
struct SessionOptions {
    ibkr::ConnectOptions connect;
    std::chrono::milliseconds company_lookup_timeout{10'000};
};

// Stops any running session, resets the book and tracker for `symbol`
// (already trimmed and upper-cased), connects with client-id fallback,
// looks up the company (bounded in time), starts both streams and both loops,
// and reports the connection (company-info, connection-status, window title).
// Holds session_lock for its whole run, so connects run one after another.
// Errors: "IBKR connect failed: {}"; "Connect cancelled by disconnect" when a
// disconnect was requested while it ran (nothing is left running then).
asio::awaitable<Result<Unit>> connect_inner(std::shared_ptr<AppHandle> app,
                                            std::shared_ptr<AppState> state, std::string symbol,
                                            SessionOptions options = {});

// Sets the shutdown signal, aborts and awaits both loops, clears `connected`.
// Emits nothing and never fails. The stream tasks end by themselves once
// their loops are gone, which closes the TWS connection.
asio::awaitable<void> disconnect_inner(std::shared_ptr<AppState> state);

}  // namespace tapewell::gui
