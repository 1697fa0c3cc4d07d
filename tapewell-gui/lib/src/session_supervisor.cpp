#include "lib/session_supervisor.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <random>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "lib/session_parts.hpp"
#include "lib/session_recording.hpp"
#include "lib/stream_status.hpp"
#include "rt/wait_any.hpp"

namespace tapewell::gui {

namespace {

// How long a lost connection's depth loop may take to apply what it had
// already read before the streams are stopped.
constexpr std::chrono::milliseconds kDepthDrainLimit{1000};

struct Supervisor {
    std::shared_ptr<AppHandle> app;
    std::shared_ptr<AppState> state;
    std::string symbol;
    std::int32_t rows;
    SupervisorOptions options;
    std::shared_ptr<TwsConnection> client;
    rt::WatchReceiver<ibkr::LinkState> link;
    RunningDepth depth;
    rt::WatchReceiver<Unit> rows_raised;
    SessionStatus shown{SessionState::Live, std::nullopt, 0};
    std::uint64_t data_lost_seen = 0;
    // After 1101: the new request's first row has not arrived yet.
    bool awaiting_rows = false;
    // The connection's round trip as last told to the page.
    std::optional<std::chrono::microseconds> latency_shown{};
    // The attempt the next reconnect starts at: 1, unless the connection it
    // replaces was made by a reconnect and ended before any depth row (TWS
    // accepts connections but answers "504 Not connected"): then the count,
    // and so the backoff, goes on instead of starting again at 1 s.
    std::uint32_t next_attempt = 1;
    std::mt19937 random{std::random_device{}()};

    // Follows a (new) connection: its link state from now on.
    void follow(std::shared_ptr<TwsConnection> c) {
        client = std::move(c);
        link = client->link_state();
        latency_shown.reset();
        data_lost_seen = link.borrow().data_lost;
    }

    // What the page is told while the connection is up: what IB or TWS says
    // about the link comes first; then a resubscribed stream that has not
    // sent its first row yet; with what TWS said about the streams' data.
    SessionStatus flowing(const ibkr::LinkState& now) const {
        return flowing_status(now, depth.depth_notes.borrow(), depth.trade_notes.borrow(),
                              awaiting_rows);
    }

    asio::awaitable<void> show(SessionStatus status) {
        shown = status;
        co_await report_status(app, state, std::move(status));
    }

    // The depth stream ended while the connection lives: TWS refused or ended
    // the request. The whole session ends with it and is not retried.
    asio::awaitable<void> end_session(std::string reason) {
        log::gui()->error("Session for {} ended: {}", symbol, reason);
        co_await stop_streams(state);
        co_await close_client(state);
        client.reset();
        // Statuses are named locals, never temporaries in a co_await
        // operand: GCC 12 destroys such temporaries twice.
        const SessionStatus ended{SessionState::Disconnected, reason, 0};
        co_await show(ended);
        app->session_ended(reason);
    }

    // The rows to ask for from now on: set_depth may have raised them.
    asio::awaitable<void> take_wanted_rows() { rows = co_await state->ibkr_rows.load(); }

    // The page's ladder empties at once, not at the new stream's first row.
    void show_empty_ladder() {
        const DepthUpdatePayload empty;
        (void)app->emit(kEventDepthUpdate, to_json(empty));
    }

    // IB lost the subscriptions (1101): subscribe again on the same
    // connection, into a fresh book. The old book is gone from the page at
    // once, and the session says "resubscribing" until the first row of the
    // new request arrives.
    asio::awaitable<void> resubscribe(const ibkr::LinkState& now) {
        log::gui()->warn("IB connectivity restored with data lost; subscribing to {} again",
                         symbol);
        co_await stop_streams(state);
        co_await reset_book(state, symbol, HistoryMark::Resubscribe);
        awaiting_rows = true;
        // The new streams start with nothing noted.
        const SessionStatus fresh = flowing_status(now, {}, {}, awaiting_rows);
        co_await show(fresh);
        show_empty_ladder();
        co_await take_wanted_rows();
        depth = co_await start_streams(app, state, client, symbol, rows);
    }

    // The display depth outgrew the rows: ask for the new rows on this
    // connection. The book fills again from the fresh stream; the tape, the
    // statistics and the update count go on.
    asio::awaitable<void> change_rows(std::int32_t wanted) {
        log::gui()->info("Asking TWS for {} rows of depth for {} (was {})", wanted, symbol, rows);
        rows = wanted;
        co_await restart_depth(client, symbol, rows, depth);
    }

    // The connection's end also ends its depth stream: the depth loop applies
    // every record it had already read, then reports its end. Stopping the
    // streams before that would leave the book short of records that
    // arrived. Bounded: a loop that does not report within the limit is
    // stopped anyway.
    asio::awaitable<void> let_depth_loop_finish() {
        co_await wait_until_done(
            depth.report, [](const DepthStreamEnd& end) { return end.ended; }, kDepthDrainLimit);
    }

    // The connection ended without the user asking: retry with backoff until
    // a connection is up again (or this task is aborted by a disconnect or
    // another connect), then stream into a fresh book.
    asio::awaitable<void> reconnect(const ibkr::LinkState& now) {
        const auto log = log::gui();
        co_await let_depth_loop_finish();
        if (depth.report.borrow().got_rows) next_attempt = 1;
        co_await stop_streams(state);
        co_await close_client(state);
        client.reset();
        const bool moved = now.moved_to_port.has_value();
        if (moved) {
            auto endpoint = co_await state->endpoint.lock();
            endpoint->port = *now.moved_to_port;
        }
        const std::string reason = "connection to TWS lost: " + now.close_reason;
        log->warn("Connection to TWS for {} lost ({}); reconnecting", symbol, now.close_reason);

        const auto executor = co_await asio::this_coro::executor;
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        std::shared_ptr<TwsConnection> fresh;
        const std::uint32_t first_attempt = next_attempt;
        std::uint32_t attempt = first_attempt;
        for (; !fresh; ++attempt) {
            const SessionStatus retrying{SessionState::Reconnecting, reason, attempt};
            co_await show(retrying);
            // TWS named its new port: the first attempt goes there at once.
            if (!(moved && attempt == first_attempt)) {
                asio::steady_timer pause(executor,
                                         reconnect_delay(options.backoff, attempt, unit(random)));
                co_await pause.async_wait(asio::use_awaitable);
            }
            Args args;
            args = co_await connect_args(state);
            log->info("Reconnecting to IBKR for {} (attempt {})", symbol, attempt);
            auto connecting = options.tws->connect(
                args, recording_connect_options(options.connect, state->recorder, symbol, rows));
            auto connected = co_await std::move(connecting);
            if (connected.ok()) {
                fresh = std::move(connected).value();
            } else {
                log->warn("Reconnect attempt {} for {} failed: {}", attempt, symbol,
                          connected.error().text);
            }
        }
        next_attempt = attempt;  // one past the attempt that connected
        co_await state->client.store(fresh);
        follow(std::move(fresh));
        co_await reset_book(state, symbol, HistoryMark::Reconnect);
        awaiting_rows = false;
        const SessionStatus flowing_now = flowing_status(link.borrow(), {}, {});
        co_await show(flowing_now);
        co_await take_wanted_rows();
        depth = co_await start_streams(app, state, client, symbol, rows);
        log->info("Reconnected to IBKR for {}", symbol);
    }

    asio::awaitable<void> run() {
        // connect_inner reported "live"; the notices of the connection's
        // start may already say otherwise.
        if (const SessionStatus now = flowing(link.borrow()); now != shown) {
            co_await show(now);
        }
        // Outside the loop: it lives across the wait (see HACKING.md on GCC 12).
        std::vector<rt::WaitSource> sources;
        // A depth change made while the session was being connected.
        rows_raised.borrow_and_update();
        bool rows_may_be_raised = true;
        for (;;) {
            const ibkr::LinkState now = link.borrow_and_update();
            const bool link_gone = now.closed || link.closed();
            const DepthStreamEnd ended = depth.report.borrow_and_update();
            // A depth loop that went away without a report also ended.
            const bool depth_gone = ended.ended || depth.report.closed();
            if (rows_raised.has_changed()) {
                rows_raised.borrow_and_update();
                rows_may_be_raised = true;
            }
            if (awaiting_rows && ended.got_rows) awaiting_rows = false;
            (void)depth.depth_notes.borrow_and_update();
            (void)depth.trade_notes.borrow_and_update();
            if (link_gone) {
                // The connection's end also ends the depth stream; the
                // connection is what is reported and healed.
                co_await reconnect(now);
            } else if (depth_gone) {
                const std::string reason = ended.refused
                                               ? depth_refused_reason(*ended.refused)
                                               : "market depth stream ended for " + symbol;
                co_await end_session(reason);
                co_return;
            } else if (now.data_lost > data_lost_seen) {
                data_lost_seen = now.data_lost;
                co_await resubscribe(now);
            } else if (rows_may_be_raised) {
                rows_may_be_raised = false;
                std::int32_t wanted = 0;
                wanted = co_await state->ibkr_rows.load();
                if (wanted > rows) co_await change_rows(wanted);
            } else if (now.round_trip && now.round_trip != latency_shown) {
                latency_shown = now.round_trip;
                std::optional<std::string> shown_symbol = symbol;
                (void)app->emit(kEventTwsLatency, latency_json(shown_symbol, *now.round_trip));
            } else if (const SessionStatus want = flowing(now); want != shown) {
                log_change(want);
                co_await show(want);
            } else {
                // A notes watch closes when its stream ends; a closed one is
                // never waited on again (it would be ready for ever).
                sources.clear();
                sources.push_back(link.changed_source());
                sources.push_back(depth.report.changed_source());
                sources.push_back(rows_raised.changed_source());
                for (auto* notes : {&depth.depth_notes, &depth.trade_notes}) {
                    if (!notes->closed()) sources.push_back(notes->changed_source());
                }
                co_await rt::wait_any(sources);
            }
        }
    }

    void log_change(const SessionStatus& want) const {
        const auto log = log::gui();
        if (want.state != shown.state || want.reason != shown.reason) {
            if (want.state == SessionState::Stale) {
                log->warn("Market data for {} is not flowing: {}", symbol, *want.reason);
            } else {
                log->info("Market data for {} is flowing again", symbol);
            }
        }
        if (want.tape && want.tape != shown.tape) log->warn("{}: {}", symbol, *want.tape);
        if (want.data_notice && want.data_notice != shown.data_notice) {
            log->warn("{}: {}", symbol, *want.data_notice);
        }
        if (want.delayed && !shown.delayed) log->warn("{}: TWS sends delayed data", symbol);
    }
};

}  // namespace

asio::awaitable<void> supervise_session(std::shared_ptr<AppHandle> app,
                                        std::shared_ptr<AppState> state, std::string symbol,
                                        std::int32_t rows, std::shared_ptr<TwsConnection> client,
                                        RunningDepth depth, SupervisorOptions options) {
    auto link = client->link_state();
    auto rows_raised = state->rows_raised.subscribe();
    Supervisor supervisor{
        std::move(app),  std::move(state), std::move(symbol),     rows, std::move(options), nullptr,
        std::move(link), std::move(depth), std::move(rows_raised)};
    supervisor.follow(std::move(client));
    co_await supervisor.run();
}

}  // namespace tapewell::gui
