#include "live/session.hpp"

#include <algorithm>
#include <asio/this_coro.hpp>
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

using Lookup = Result<std::optional<ibkr::CompanyInfoPayload>>;

// The company lookup as a task of its own: its outcome in `found`, then
// `done` says so.
asio::awaitable<void> look_up_company(std::shared_ptr<TwsConnection> client, std::string symbol,
                                      std::chrono::milliseconds timeout,
                                      std::shared_ptr<std::optional<Lookup>> found,
                                      rt::WatchSender<bool> done) {
    auto lookup = client->company_info(std::move(symbol), timeout);
    *found = co_await std::move(lookup);
    done.send(true);
}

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
    if (*company && (*company)->min_tick > 0) co_await set_price_tick(state, (*company)->min_tick);
    if (*company) {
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
    const auto executor = co_await asio::this_coro::executor;
    rt::TaskHandle supervisor = rt::spawn(
        executor,
        supervise_session(app, state, std::move(machine), std::move(client), std::move(streams),
                          SupervisorOptions{options.connect, options.backoff, std::move(tws)}),
        "session " + symbol);
    co_await state->supervisor_task.store(std::move(supervisor));
    co_return Unit{};
    // `session` is released on return.
}

}  // namespace tapewell::gui
