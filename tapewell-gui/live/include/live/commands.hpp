// The commands the page calls. Each runs as its own task on the runtime
// and answers with a JSON result text ("null" for no value) or an error text.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "core/result.hpp"
#include "live/app_state.hpp"
#include "live/session.hpp"
#include "page/command_args.hpp"
#include "page/frontend.hpp"
#include "page/payloads.hpp"

namespace tapewell::gui {

// Where a connect's symbol comes from: one the user gave (the page's symbol
// box, the connect command) is kept as the last symbol; the command line's is
// used for the run and never written.
enum class SymbolFrom { User, CommandLine };

// Trims and upper-cases the symbol; "Symbol cannot be empty" when nothing is
// left; "Symbol contains control characters" for a symbol that would change
// the request frames (before any state changes); otherwise keeps a user's
// symbol as the last symbol (settings) and runs connect_inner.
asio::awaitable<Result<Unit>> connect(std::shared_ptr<Frontend> app,
                                      std::shared_ptr<AppState> state, std::string symbol,
                                      SessionOptions options = {},
                                      SymbolFrom from = SymbolFrom::User);

// Stops the session (also one still connecting), then emits
// connection-status false and restores the title "Depthglass". Never fails.
asio::awaitable<void> disconnect(std::shared_ptr<Frontend> app, std::shared_ptr<AppState> state);

// Stores the display depth, bounded to 1..kMaxDepth (the page's slider),
// here and in the settings; when it exceeds the requested rows, stores
// depth + 5 rows, at most kMaxDepth. A session that runs (live, stale, reconnecting) or is being
// connected is then told (AppState::rows_raised) and asks TWS for the new
// rows on its connection, or on the next one; it never reconnects for it.
// With no session and a symbol stored, connects (connect_inner). Lowering
// the depth changes nothing at TWS.
asio::awaitable<Result<Unit>> set_depth(std::shared_ptr<Frontend> app,
                                        std::shared_ptr<AppState> state, std::uint64_t depth,
                                        SessionOptions options = {});

// A consistent snapshot of symbol, connected, depth, ibkr_rows, company_info
// and the session status, locked in that order.
asio::awaitable<StatePayload> get_state(std::shared_ptr<AppState> state);

// Switches heatmap data on or off. On (also when already on): at once one
// volume-profile event with the session's whole profile, then one
// heatmap-column per new history column from the next publish tick on. Off:
// neither is sent any more; the history is kept all the same. `step_ms`
// (one of kTimeSteps) sets the time step of the live columns from the next
// tick on (Publisher::set_column_step) and keeps it in the settings. Never
// fails.
asio::awaitable<void> set_heatmap(std::shared_ptr<Frontend> app, std::shared_ptr<AppState> state,
                                  bool enabled, std::optional<std::uint32_t> step_ms = {});

// The history columns of [from_ms, to_ms] at `step_ms` (history_block_json,
// payloads.hpp). Error "from_ms must not be after to_ms".
asio::awaitable<Result<std::string>> get_history(std::shared_ptr<AppState> state,
                                                 std::int64_t from_ms, std::int64_t to_ms,
                                                 std::uint32_t step_ms = 100);

// The endpoint in use, the saved view settings, the settings file and the
// start-up notes (SettingsPayload).
asio::awaitable<SettingsPayload> get_settings(std::shared_ptr<AppState> state);

// Where the next connect (and a reconnect under way) goes: stores the
// endpoint in the state and saves it in the settings file, the user's
// explicit save (SettingsStore::save_connection: the one change that
// replaces a file that could not be used, keeping the old one aside). A
// running session keeps its connection. Errors: the host rule of check_host
// ("the host cannot be empty", ...). Answers, once the file is written (or
// its write failed), the settings as get_settings does: file_kept_as and
// file_error say how the save went.
asio::awaitable<Result<SettingsPayload>> set_connection(std::shared_ptr<AppState> state,
                                                        ConnectionSettings connection);

// Follows TWS display group `group` (1..7; 0: none) from now on, and keeps
// it in the settings ([connection] link-group): a running session follows
// the new group on its connection (group_follower.hpp). Sends link-group.
asio::awaitable<void> set_link_group(std::shared_ptr<Frontend> app, std::shared_ptr<AppState> state,
                                     std::int32_t group);

// Sets the window's flag; once it is set, keeps it in the settings.
asio::awaitable<Result<Unit>> set_always_on_top(std::shared_ptr<Frontend> app,
                                                std::shared_ptr<AppState> state, bool enabled);
asio::awaitable<Result<Unit>> close_window(std::shared_ptr<Frontend> app);

// Runs one decoded call and renders its answer: the result's JSON text or
// the error text.
asio::awaitable<Result<std::string>> run_command(std::shared_ptr<Frontend> app,
                                                 std::shared_ptr<AppState> state, CommandCall call,
                                                 SessionOptions options = {});

}  // namespace tapewell::gui
