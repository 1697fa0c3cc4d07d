#include "live/session.hpp"

#include <algorithm>
#include <asio/this_coro.hpp>
#include <functional>
#include <limits>
#include <vector>

#include "core/log.hpp"
#include "live/session_parts.hpp"
#include "live/session_recording.hpp"
#include "live/session_supervisor.hpp"
#include "page/payloads.hpp"
#include "rt/task.hpp"
#include "rt/wait_any.hpp"
#include "rt/watch.hpp"
#include "session/session_machine.hpp"

namespace tapewell::gui {

namespace {

// A display depth as a row count: values past the int32 range are clamped,
// never wrapped.
std::int32_t depth_as_rows(std::uint64_t depth) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    return static_cast<std::int32_t>(std::min(depth, kMax));
}

// How long a stop waits for the closed connection to say so. The close
// itself is immediate; the wait only keeps the next connect from meeting the
// old connection at TWS (client id still in use).
constexpr std::chrono::seconds kCloseWait{2};

using Lookup = CompanyLookup;

// Closes the session's connection and waits (bounded) until it is closed.
asio::awaitable<void> close_client_and_wait(std::shared_ptr<AppState> state) {
    std::shared_ptr<TwsConnection> client;
    client = co_await state->client.load();
    if (!client) co_return;
    auto watch = client->link_state();  // before the close, so that it sees it
    co_await close_client(state);
    client.reset();
    // Gives up waiting after the limit; the close goes on.
    co_await wait_until_done(
        watch, [](const ibkr::LinkState& link) { return link.closed; }, kCloseWait);
}

// Another symbol while a session is connected: its supervisor switches on
// the same connection. Nothing when there is no connected session, the
// symbol is the session's (a connect of it starts again, as it always did),
// or the supervisor says it cannot; the outcome otherwise.
asio::awaitable<std::optional<Result<Unit>>> change_on_connection(
    std::shared_ptr<AppState> state, const std::string& symbol, rt::WatchReceiver<Unit>& stop_rx,
    const std::function<bool()>& stopped_meanwhile) {
    using Kind = SymbolChangeOutcome::Kind;
    {
        auto g = co_await state->supervisor_task.lock();
        if (!*g) co_return std::nullopt;
    }
    ConnectionSettings wanted;
    wanted = co_await state->endpoint.load();
    ConnectionSettings used;
    used = co_await state->session_endpoint.load();
    if (!(wanted == used)) co_return std::nullopt;  // set_connection moved it
    SessionStatus status;
    status = co_await state->status.load();
    std::optional<std::string> current;
    current = co_await state->symbol.load();
    if (!is_connected(status) || current == symbol) co_return std::nullopt;

    auto [reply_tx, reply_rx] = rt::make_watch<SymbolChangeOutcome>(SymbolChangeOutcome{});
    state->symbol_changes.send(SymbolChange{
        symbol, std::make_shared<rt::WatchSender<SymbolChangeOutcome>>(std::move(reply_tx))});
    // Outside the loop: it lives across the wait (see HACKING.md on GCC 12).
    std::vector<rt::WaitSource> sources;
    for (;;) {
        const SymbolChangeOutcome now = reply_rx.borrow_and_update();
        if (now.kind == Kind::Streaming) co_return Result<Unit>{Unit{}};
        if (now.kind == Kind::Failed) co_return Result<Unit>{now.error};
        if (stopped_meanwhile()) co_return Result<Unit>{Error{"Connect cancelled by disconnect"}};
        if (now.kind == Kind::NotHere || reply_rx.closed()) co_return std::nullopt;
        sources.clear();
        sources.push_back(reply_rx.changed_source());
        sources.push_back(stop_rx.changed_source());
        co_await rt::wait_any(sources);
        (void)stop_rx.borrow_and_update();
    }
}

}  // namespace

asio::awaitable<void> disconnect_inner(std::shared_ptr<AppState> state) {
    {
        // The supervisor first, so that no reconnect starts behind our back.
        // Its handle stays until it has ended (see stop_streams).
        auto g = co_await state->supervisor_task.lock();
        if (*g) {
            g->abort();
            co_await g->join();
            *g = rt::TaskHandle();
        }
    }
    co_await stop_streams(state);
    co_await close_client_and_wait(state);
    {
        auto g = co_await state->status.lock();
        *g = SessionStatus{};
    }
    {
        auto g = co_await state->connected.lock();
        *g = false;
    }
}

asio::awaitable<Result<Unit>> connect_inner(std::shared_ptr<Frontend> app,
                                            std::shared_ptr<AppState> state, std::string symbol,
                                            SessionOptions options) {
    auto session = co_await state->session_lock.lock();
    const std::uint64_t stop_requests_at_start = state->stop_requests.load();
    auto stopped_meanwhile = [&] { return state->stop_requests.load() != stop_requests_at_start; };
    auto stop_rx = state->stop_requested.subscribe();

    {
        std::function<bool()> stopped = stopped_meanwhile;
        auto changing = change_on_connection(state, symbol, stop_rx, stopped);
        std::optional<Result<Unit>> changed = co_await std::move(changing);
        if (changed) co_return std::move(*changed);
    }

    co_await disconnect_inner(state);
    SessionMachine machine(symbol);
    LiveSession live{app, state, symbol, nullptr, std::nullopt};
    {
        auto g = co_await state->company_info.lock();
        g->reset();
    }
    // The symbol first: the book and the status belong to it.
    co_await state->symbol.store(symbol);
    // From here on every event belongs to this connect.
    SessionStep step = machine.connect_begun();
    co_await carry_out(step, live);

    std::uint64_t depth = 0;
    depth = co_await state->depth.load();
    std::int32_t rows = std::max(state->config.ibkr_rows, depth_as_rows(depth));

    Args config;
    config = co_await connect_args(state);
    std::shared_ptr<TwsConnector> tws = options.tws ? options.tws : real_tws_connector();
    auto opening = tws->connect(
        config, recording_connect_options(options.connect, state->recorder, symbol, rows));
    auto connected = co_await std::move(opening);
    if (!connected.ok()) {
        std::string error = "IBKR connect failed: " + connected.error().text;
        step = machine.connect_failed(error);
        co_await carry_out(step, live);
        co_return Error{std::move(error)};
    }
    std::shared_ptr<TwsConnection> client = std::move(connected).value();
    if (stopped_meanwhile()) co_return Error{"Connect cancelled by disconnect"};
    co_await state->client.store(client);
    live.client = client;
    // Named: GCC 12 mishandles a temporary in a co_await operand.
    const ConnectionSettings used_endpoint{config.host, config.port, config.client_id};
    co_await state->session_endpoint.store(used_endpoint);

    // The lookup waits on TWS (up to its time-out); a disconnect meanwhile
    // ends it and the connect at once.
    auto found = std::make_shared<std::optional<Lookup>>();
    auto [done_tx, done_rx] = rt::make_watch<bool>(false);
    const auto lookup_executor = co_await asio::this_coro::executor;
    rt::TaskHandle lookup_task = rt::spawn(
        lookup_executor,
        look_up_company(client, symbol, options.company_lookup_timeout, found, std::move(done_tx)),
        "company lookup " + symbol);
    // Outside the loop: it lives across the wait (see HACKING.md on GCC 12).
    std::vector<rt::WaitSource> sources;
    for (;;) {
        if (done_rx.borrow_and_update() || done_rx.closed() || stopped_meanwhile()) break;
        sources.clear();
        sources.push_back(done_rx.changed_source());
        sources.push_back(stop_rx.changed_source());
        co_await rt::wait_any(sources);
        (void)stop_rx.borrow_and_update();
    }
    if (stopped_meanwhile()) {
        lookup_task.abort();
        co_await lookup_task.join();
        co_await close_client(state);
        co_return Error{"Connect cancelled by disconnect"};
    }
    co_await lookup_task.join();
    Lookup company = *found ? std::move(**found) : Lookup{Error{"the company lookup ended early"}};
    if (!company.ok()) {
        // TWS does not know the symbol: nothing is requested for it.
        std::string error = company.error().text;
        step = machine.symbol_unknown(error);
        co_await carry_out(step, live);
        client.reset();
        co_return Error{std::move(error), company.error().kind};
    }
    if (*company) {
        co_await set_price_grid(state, **company);
        co_await state->company_info.store(*company);
        (void)app->emit(kEventCompanyInfo, to_json(**company));
    }

    // The rows as of now: a depth change during the connect counts.
    depth = co_await state->depth.load();
    rows = std::max(state->config.ibkr_rows, depth_as_rows(depth));
    co_await state->ibkr_rows.store(rows);

    // "live" first: the supervisor reports "stale" at once if the
    // connection's start notices said so.
    step = machine.streams_started(rows, client->link_state().borrow());
    step.start_streams.reset();  // after the title, below
    co_await carry_out(step, live);
    if (app->has_main_window()) app->set_main_window_title(symbol + " Depthglass");

    auto streams = co_await start_streams(app, state, client, symbol, rows);
    state->streamed.send(StreamedSymbol{symbol, *company ? (*company)->con_id : 0, false});
    const auto executor = co_await asio::this_coro::executor;
    rt::TaskHandle supervisor = rt::spawn(
        executor,
        supervise_session(app, state, std::move(machine), std::move(client), std::move(streams),
                          SupervisorOptions{options.connect, options.backoff, std::move(tws),
                                            options.company_lookup_timeout}),
        "session " + symbol);
    co_await state->supervisor_task.store(std::move(supervisor));
    co_return Unit{};
    // `session` is released on return.
}

}  // namespace tapewell::gui
