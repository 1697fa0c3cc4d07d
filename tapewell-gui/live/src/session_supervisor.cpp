#include "live/session_supervisor.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <random>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "live/session_parts.hpp"
#include "live/session_recording.hpp"
#include "rt/wait_any.hpp"
#include "session/stream_status.hpp"

namespace tapewell::gui {

namespace {

// How long a lost connection's depth loop may take to apply what it had
// already read before the streams are stopped.
constexpr std::chrono::milliseconds kDepthDrainLimit{1000};

struct Supervisor {
    LiveSession session;
    SessionMachine machine;
    SupervisorOptions options;
    rt::WatchReceiver<ibkr::LinkState> link;
    rt::WatchReceiver<Unit> rows_raised;
    // The connection's round trip as last told to the page.
    std::optional<std::chrono::microseconds> latency_shown{};
    std::mt19937 random{std::random_device{}()};

    RunningDepth& depth() { return *session.depth; }

    // Follows a (new) connection: its link state from now on.
    void follow(std::shared_ptr<TwsConnection> c) {
        session.client = std::move(c);
        link = session.client->link_state();
        latency_shown.reset();
    }

    // The rows to ask for from now on: set_depth may have raised them.
    asio::awaitable<std::int32_t> wanted_rows() {
        std::int32_t rows = 0;
        rows = co_await session.state->ibkr_rows.load();
        co_return rows;
    }

    // The connection's end also ends its depth stream: the depth loop applies
    // every record it had already read, then reports its end. Stopping the
    // streams before that would leave the book short of records that
    // arrived. Bounded: a loop that does not report within the limit is
    // stopped anyway.
    asio::awaitable<void> let_depth_loop_finish() {
        co_await wait_until_done(
            depth().report, [](const DepthStreamEnd& end) { return end.ended; }, kDepthDrainLimit);
        if (depth().report.borrow().got_rows) machine.rows_published();
    }

    // The connection ended without the user asking: retry with backoff until
    // a connection is up again (or this task is aborted by a disconnect or
    // another connect), then stream into a fresh book.
    asio::awaitable<void> reconnect(const ibkr::LinkState& now) {
        const auto log = log::gui();
        co_await let_depth_loop_finish();
        const SessionStep lost = machine.connection_lost(now.close_reason);
        co_await carry_out(lost, session);
        const bool moved = now.moved_to_port.has_value();
        if (moved) {
            auto endpoint = co_await session.state->endpoint.lock();
            endpoint->port = *now.moved_to_port;
        }
        const auto executor = co_await asio::this_coro::executor;
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        std::shared_ptr<TwsConnection> fresh;
        const std::uint32_t first_attempt = machine.attempt();
        for (;;) {
            const SessionStep retrying = machine.reconnect_attempt();
            co_await carry_out(retrying, session);
            const std::uint32_t attempt = machine.attempt();
            // TWS named its new port: the first attempt goes there at once.
            if (!(moved && attempt == first_attempt)) {
                asio::steady_timer pause(executor,
                                         reconnect_delay(options.backoff, attempt, unit(random)));
                co_await pause.async_wait(asio::use_awaitable);
            }
            Args args;
            args = co_await connect_args(session.state);
            log->info("Reconnecting to IBKR for {} (attempt {})", session.symbol, attempt);
            auto connecting = options.tws->connect(
                args, recording_connect_options(options.connect, session.state->recorder,
                                                session.symbol, machine.rows()));
            auto connected = co_await std::move(connecting);
            if (connected.ok()) {
                fresh = std::move(connected).value();
                break;
            }
            log->warn("Reconnect attempt {} for {} failed: {}", attempt, session.symbol,
                      connected.error().text);
            machine.reconnect_failed();
        }
        co_await session.state->client.store(fresh);
        follow(std::move(fresh));
        std::int32_t rows = 0;
        rows = co_await wanted_rows();
        const SessionStep back = machine.reconnected(link.borrow(), rows);
        co_await carry_out(back, session);
        log->info("Reconnected to IBKR for {}", session.symbol);
    }

    asio::awaitable<void> run() {
        // connect_inner reported "live"; the notices of the connection's
        // start may already say otherwise.
        {
            const SessionStep now = machine.update(link.borrow(), depth().depth_notes.borrow(),
                                                   depth().trade_notes.borrow());
            co_await carry_out(now, session);
        }
        // Outside the loop: it lives across the wait (see HACKING.md on GCC 12).
        std::vector<rt::WaitSource> sources;
        SessionStep step;
        // A depth change made while the session was being connected.
        rows_raised.borrow_and_update();
        bool rows_may_be_raised = true;
        for (;;) {
            const ibkr::LinkState now = link.borrow_and_update();
            const bool link_gone = now.closed || link.closed();
            const DepthStreamEnd ended = depth().report.borrow_and_update();
            // A depth loop that went away without a report also ended.
            const bool depth_gone = ended.ended || depth().report.closed();
            if (rows_raised.has_changed()) {
                rows_raised.borrow_and_update();
                rows_may_be_raised = true;
            }
            if (ended.got_rows) machine.rows_published();
            (void)depth().depth_notes.borrow_and_update();
            (void)depth().trade_notes.borrow_and_update();
            if (link_gone) {
                // The connection's end also ends the depth stream; the
                // connection is what is reported and healed.
                co_await reconnect(now);
                continue;
            }
            if (depth_gone) {
                step = machine.depth_ended(ended.refused);
                co_await carry_out(step, session);
                co_return;
            }
            std::int32_t wanted = 0;
            wanted = co_await wanted_rows();
            step = machine.resubscribe_if_data_lost(now, wanted);
            if (step.empty() && rows_may_be_raised) {
                rows_may_be_raised = false;
                step = machine.rows_wanted(wanted);
                if (step.empty()) continue;
            }
            if (!step.empty()) {
                co_await carry_out(step, session);
                continue;
            }
            if (now.round_trip && now.round_trip != latency_shown) {
                latency_shown = now.round_trip;
                std::optional<std::string> shown_symbol = session.symbol;
                (void)session.app->emit(kEventTwsLatency,
                                        latency_json(shown_symbol, *now.round_trip));
                continue;
            }
            step = machine.update(now, depth().depth_notes.borrow(), depth().trade_notes.borrow());
            if (!step.empty()) {
                co_await carry_out(step, session);
                continue;
            }
            // A notes watch closes when its stream ends; a closed one is
            // never waited on again (it would be ready for ever).
            sources.clear();
            sources.push_back(link.changed_source());
            sources.push_back(depth().report.changed_source());
            sources.push_back(rows_raised.changed_source());
            for (auto* notes : {&depth().depth_notes, &depth().trade_notes}) {
                if (!notes->closed()) sources.push_back(notes->changed_source());
            }
            co_await rt::wait_any(sources);
        }
    }
};

}  // namespace

asio::awaitable<void> supervise_session(std::shared_ptr<Frontend> app,
                                        std::shared_ptr<AppState> state, SessionMachine machine,
                                        std::shared_ptr<TwsConnection> client, RunningDepth depth,
                                        SupervisorOptions options) {
    auto rows_raised = state->rows_raised.subscribe();
    std::string symbol = machine.symbol();
    Supervisor supervisor{
        LiveSession{std::move(app), std::move(state), std::move(symbol), nullptr, std::move(depth)},
        std::move(machine), std::move(options), client->link_state(), std::move(rows_raised)};
    supervisor.follow(std::move(client));
    co_await supervisor.run();
}

}  // namespace tapewell::gui
