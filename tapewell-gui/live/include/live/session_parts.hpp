// The steps that start, stop and report a session, shared by connect_inner,
// disconnect_inner and the session's supervisor. All of them take the
// AppState field locks one at a time.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "ibkr/client.hpp"
#include "live/app_state.hpp"
#include "live/publish_loop.hpp"
#include "live/tws_connection.hpp"
#include "page/frontend.hpp"
#include "page/payloads.hpp"
#include "rt/interval.hpp"
#include "rt/wait_any.hpp"
#include "rt/watch.hpp"
#include "session/session_machine.hpp"

namespace tapewell::gui {

// Stores `status` (and `connected`: true when live or stale) and emits one
// connection-status with the current symbol, rows and endpoint. The only way the
// session's state changes, so the page sees every change, in order.
asio::awaitable<void> report_status(std::shared_ptr<Frontend> app, std::shared_ptr<AppState> state,
                                    SessionStatus status);

// The command line with the endpoint in use: what a connect is given.
asio::awaitable<Args> connect_args(std::shared_ptr<AppState> state);

// The publish step for a session of `symbol`: for another symbol than the
// last session's, everything starts again (book, metrics, history, volume
// profile, vol_delta); for the same symbol, a fresh book and metrics tracker,
// with `mark` in the history (a reconnect, a resubscribe), which goes on.
asio::awaitable<void> reset_book(std::shared_ptr<AppState> state, const std::string& symbol,
                                 HistoryMark mark = HistoryMark::Reconnect);

// The contract's minimum tick and its market rule's price bands, for the
// history's price grid (Publisher::set_tick, set_price_bands).
asio::awaitable<void> set_price_grid(std::shared_ptr<AppState> state,
                                     const ibkr::CompanyInfoPayload& company);

// The running depth stream as the session's owner follows it: where the
// publish loop reports on it (first rows published, end), when its
// subscription has been released, and how it is replaced; and what TWS says
// about the data of the depth and the trade stream (each notes watch closes
// when its stream ends).
struct RunningDepth {
    rt::WatchReceiver<DepthStreamEnd> report;
    rt::WatchReceiver<bool> released;
    rt::WatchReceiver<ibkr::StreamNotes> depth_notes;
    rt::WatchReceiver<ibkr::StreamNotes> trade_notes;
    rt::WatchSender<DepthSwap> swap;
    // Stands in for the depth stream between the old request's release and
    // the new one (restart_depth); it must not end meanwhile.
    std::optional<rt::QueueSender<ibkr::DepthStreamItem>> placeholder;
};

// Subscribes depth (`rows` rows) and trades on `client` and starts the
// publish loop (publish_streams) with a new shutdown signal, keeping its
// handle in `state`.
asio::awaitable<RunningDepth> start_streams(std::shared_ptr<Frontend> app,
                                            std::shared_ptr<AppState> state,
                                            std::shared_ptr<TwsConnection> client,
                                            const std::string& symbol, std::int32_t rows);

// Asks TWS for the depth of `symbol` again with `rows` rows on the same
// connection: the publish loop lets go of the old request, which is awaited
// (bounded) until released, so its cancel goes out first; then the new
// request's records go to the same loop, which empties the book at their
// first row (its update count stays). The trade stream, the metrics, the
// history and the company line are untouched.
asio::awaitable<void> restart_depth(std::shared_ptr<TwsConnection> client,
                                    const std::string& symbol, std::int32_t rows,
                                    RunningDepth& running);

// Sets the shutdown signal, then aborts the publish loop and waits for it. The
// loop's handle stays in `state` until it has ended, so a caller that is
// itself stopped while it waits leaves the wait to the next caller.
asio::awaitable<void> stop_streams(std::shared_ptr<AppState> state);

// The company lookup of `symbol` on `client` as a task of its own: its
// outcome goes into `found`, then `done` says so (a caller waits on `done`
// beside whatever may make it give up, and aborts the task then).
using CompanyLookup = Result<std::optional<ibkr::CompanyInfoPayload>>;
asio::awaitable<void> look_up_company(std::shared_ptr<TwsConnection> client, std::string symbol,
                                      std::chrono::milliseconds timeout,
                                      std::shared_ptr<std::optional<CompanyLookup>> found,
                                      rt::WatchSender<bool> done);

// Takes the session's TWS connection out of `state` (if any) and closes it:
// the subscriptions end and the stream tasks with them.
asio::awaitable<void> close_client(std::shared_ptr<AppState> state);

// What a live session's steps act on: the page, the state, the symbol, the
// session's connection and its running depth stream.
struct LiveSession {
    std::shared_ptr<Frontend> app;
    std::shared_ptr<AppState> state;
    std::string symbol;
    std::shared_ptr<TwsConnection> client;
    std::optional<RunningDepth> depth;
};

// Does what the session's rules say (SessionMachine), in SessionStep's order:
// stops the streams, closes the connection (and forgets it), makes a new
// symbol the session's (state, company line cleared), starts the book
// again, reports each status, empties the page's ladder, starts the streams
// on the connection (keeping the new depth stream) or asks the depth again,
// and tells the page that the session ended. streams_at_ms is the caller's: it waits before handing
// the step over.
asio::awaitable<void> carry_out(const SessionStep& step, LiveSession& session);

// Waits until `done(value)` holds for the watch's newest value or the watch
// closes, but at most `limit` (each value it looks at is marked seen).
template <class T, class Done>
asio::awaitable<void> wait_until_done(rt::WatchReceiver<T>& watch, Done done,
                                      std::chrono::steady_clock::duration limit) {
    rt::Interval deadline(co_await asio::this_coro::executor, limit);
    (void)deadline.consume();  // the first tick is due at once
    for (;;) {
        const T now = watch.borrow_and_update();
        if (done(now) || watch.closed()) co_return;
        const rt::WaitSource sources[] = {watch.changed_source()};
        const std::size_t woke = co_await rt::wait_any(sources, &deadline);
        if (woke == std::size(sources)) co_return;  // the limit
    }
}

}  // namespace tapewell::gui
