#include "live/session_supervisor.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "live/group_follower.hpp"
#include "live/session_parts.hpp"
#include "live/session_recording.hpp"
#include "rt/interval.hpp"
#include "rt/task.hpp"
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
    rt::WatchReceiver<std::optional<SymbolChange>> changes;
    // The TWS display group to follow (0: none), and its follower on the
    // current connection (group_follower.hpp).
    rt::WatchReceiver<std::int32_t> link_group;
    rt::TaskHandle follower{};
    // The change under way, until its asker is told how it went.
    std::optional<SymbolChange> asked;
    // The connection's round trip as last told to the page.
    std::optional<std::chrono::microseconds> latency_shown{};
    std::mt19937 random{std::random_device{}()};

    RunningDepth& depth() { return *session.depth; }

    // Follows the group (if any) on the current connection, in place of the
    // follower of another group or connection.
    asio::awaitable<void> refollow_group(bool lead_at_start) {
        follower.abort();
        co_await follower.join();
        follower = rt::TaskHandle{};
        const std::int32_t group = link_group.borrow_and_update();
        if (group <= 0 || !session.client) co_return;
        const auto executor = co_await asio::this_coro::executor;
        follower = rt::spawn(executor,
                             follow_group(session.app, session.state, session.client, group,
                                          lead_at_start, options.company_lookup_timeout),
                             "TWS group " + std::to_string(group));
    }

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
                // Named: GCC 12 mishandles a temporary in a co_await operand.
                const ConnectionSettings used{args.host, args.port, args.client_id};
                co_await session.state->session_endpoint.store(used);
                break;
            }
            log->warn("Reconnect attempt {} for {} failed: {}", attempt, session.symbol,
                      connected.error().text);
            machine.reconnect_failed();
        }
        co_await session.state->client.store(fresh);
        follow(std::move(fresh));
        co_await refollow_group(false);
        std::int32_t rows = 0;
        rows = co_await wanted_rows();
        const SessionStep back = machine.reconnected(link.borrow(), rows);
        co_await carry_out(back, session);
        log->info("Reconnected to IBKR for {}", session.symbol);
    }

    static std::int64_t steady_ms() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    void answer(SymbolChangeOutcome::Kind kind, std::string error = {}) {
        if (!asked) return;
        if (asked->reply) asked->reply->send(SymbolChangeOutcome{kind, Error{std::move(error)}});
        asked.reset();
    }

    // Waits for `done` (a lookup's) or the instant `until` (a deadline; none:
    // no limit) while watching for a newer change and the connection's end.
    // Says which came first.
    enum class Woke { Done, Newer, LinkGone, Deadline };
    asio::awaitable<Woke> wait_during_change(rt::WatchReceiver<bool>* done,
                                             std::optional<std::chrono::milliseconds> until) {
        const auto executor = co_await asio::this_coro::executor;
        std::optional<rt::Interval> deadline;
        if (until) {
            deadline.emplace(executor, std::max(*until, std::chrono::milliseconds{1}));
            (void)deadline->consume();  // the first tick is due at once
        }
        // Outside the loop: it lives across the wait (see HACKING.md on GCC 12).
        std::vector<rt::WaitSource> sources;
        for (;;) {
            if (done && (done->borrow_and_update() || done->closed())) co_return Woke::Done;
            if (changes.has_changed()) co_return Woke::Newer;
            if (link.borrow().closed || link.closed()) co_return Woke::LinkGone;
            sources.clear();
            sources.push_back(changes.changed_source());
            sources.push_back(link.changed_source());
            if (done) sources.push_back(done->changed_source());
            const std::size_t woke =
                co_await rt::wait_any(sources, deadline ? &*deadline : nullptr);
            (void)link.borrow_and_update();
            if (woke == sources.size()) co_return Woke::Deadline;
        }
    }

    // Another symbol on this connection (the session's rules say whether it
    // can be, and what the page is told): the old streams stop, then the
    // lookup and the new streams. False when the session is over.
    asio::awaitable<bool> change_symbol(SymbolChange change) {
        const auto executor = co_await asio::this_coro::executor;
        // Outside the loop: they live across the waits (see HACKING.md on GCC 12).
        SessionStep step;
        std::shared_ptr<std::optional<CompanyLookup>> found;
        rt::TaskHandle lookup_task;
        for (;;) {
            step = machine.change_symbol(change.symbol);
            if (step.empty()) {
                // Not on this connection now (or the symbol streams already).
                const bool streams =
                    change.symbol == machine.symbol() && machine.can_change_symbol();
                asked = std::move(change);
                answer(streams ? SymbolChangeOutcome::Kind::Streaming
                               : SymbolChangeOutcome::Kind::NotHere);
                co_return true;
            }
            if (asked) {
                answer(SymbolChangeOutcome::Kind::Failed,
                       "Connect of " + asked->symbol + " replaced by " + change.symbol);
            }
            asked = std::move(change);
            co_await carry_out(step, session);

            found = std::make_shared<std::optional<CompanyLookup>>();
            auto [done_tx, done_rx] = rt::make_watch<bool>(false);
            lookup_task = rt::spawn(
                executor,
                look_up_company(session.client, session.symbol, options.company_lookup_timeout,
                                found, std::move(done_tx)),
                "company lookup " + session.symbol);
            const std::optional<std::chrono::milliseconds> no_limit;
            const Woke woke = co_await wait_during_change(&done_rx, no_limit);
            if (woke != Woke::Done) {
                lookup_task.abort();
                co_await lookup_task.join();
            } else {
                co_await lookup_task.join();
            }
            if (woke == Woke::Newer) {
                std::optional<SymbolChange> newer = changes.borrow_and_update();
                if (!newer) co_return true;
                change = std::move(*newer);
                continue;
            }
            if (woke == Woke::LinkGone) {
                // The run loop reconnects, to the new symbol.
                answer(SymbolChangeOutcome::Kind::Failed,
                       "IBKR connect failed: the connection to TWS was lost");
                co_return true;
            }
            CompanyLookup company = *found ? std::move(**found)
                                           : CompanyLookup{Error{"the company lookup ended early"}};
            if (!company.ok()) {
                step = machine.symbol_unknown(company.error().text);
                co_await carry_out(step, session);
                answer(SymbolChangeOutcome::Kind::Failed, company.error().text);
                co_return false;
            }
            if (*company) {
                co_await set_price_grid(session.state, **company);
                co_await session.state->company_info.store(*company);
                (void)session.app->emit(kEventCompanyInfo, to_json(**company));
            }
            std::uint64_t depth = 0;
            depth = co_await session.state->depth.load();
            constexpr auto kMaxRows =
                static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
            const std::int32_t rows =
                std::max(session.state->config.ibkr_rows,
                         static_cast<std::int32_t>(std::min<std::uint64_t>(depth, kMaxRows)));
            co_await session.state->ibkr_rows.store(rows);
            const std::int64_t now = steady_ms();
            step = machine.streams_started(rows, link.borrow(), now);
            if (step.streams_at_ms) {
                const std::optional<std::chrono::milliseconds> pause{*step.streams_at_ms - now};
                const Woke paced = co_await wait_during_change(nullptr, pause);
                if (paced == Woke::Newer) {
                    std::optional<SymbolChange> newer = changes.borrow_and_update();
                    if (!newer) co_return true;
                    // The paced symbol is shown as it is: the change replaces it.
                    change = std::move(*newer);
                    continue;
                }
                if (paced == Woke::LinkGone) {
                    answer(SymbolChangeOutcome::Kind::Failed,
                           "IBKR connect failed: the connection to TWS was lost");
                    co_return true;
                }
            }
            const std::optional<std::int32_t> start = step.start_streams;
            step.start_streams.reset();  // after the title, below
            co_await carry_out(step, session);
            if (session.app->has_main_window()) {
                session.app->set_main_window_title(session.symbol + " Depthglass");
            }
            session.depth = co_await start_streams(session.app, session.state, session.client,
                                                   session.symbol, *start);
            log::gui()->info("Streaming {} on the same connection", session.symbol);
            const std::int64_t con_id = *company ? (*company)->con_id : 0;
            session.state->streamed.send(StreamedSymbol{session.symbol, con_id, asked->from_group});
            answer(SymbolChangeOutcome::Kind::Streaming);
            co_return true;
        }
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
        co_await refollow_group(true);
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
            if (link_group.has_changed()) {
                co_await refollow_group(false);
                continue;
            }
            if (changes.has_changed()) {
                std::optional<SymbolChange> change = changes.borrow_and_update();
                if (!change) continue;
                const bool going = co_await change_symbol(std::move(*change));
                if (!going) co_return;
                continue;
            }
            if (ended.halted != machine.halted()) {
                step = machine.halt_changed(ended.halted);
                co_await carry_out(step, session);
                continue;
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
            sources.push_back(changes.changed_source());
            sources.push_back(link_group.changed_source());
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
    auto changes = state->symbol_changes.subscribe();
    auto link_group = state->link_group.subscribe();
    std::string symbol = machine.symbol();
    Supervisor supervisor{
        LiveSession{std::move(app), std::move(state), std::move(symbol), nullptr, std::move(depth)},
        std::move(machine),
        std::move(options),
        client->link_state(),
        std::move(rows_raised),
        std::move(changes),
        std::move(link_group),
        rt::TaskHandle{},
        std::nullopt};
    supervisor.follow(std::move(client));
    // However the session ends (by itself, or aborted by a disconnect or a
    // connect), whoever waits on a change is told it did not happen here.
    struct Unanswered {
        Supervisor& s;
        ~Unanswered() {
            s.follower.abort();
            s.answer(SymbolChangeOutcome::Kind::NotHere);
            if (s.changes.has_changed()) {
                s.asked = s.changes.borrow_and_update();
                s.answer(SymbolChangeOutcome::Kind::NotHere);
            }
        }
    } unanswered{supervisor};
    co_await supervisor.run();
}

}  // namespace tapewell::gui
