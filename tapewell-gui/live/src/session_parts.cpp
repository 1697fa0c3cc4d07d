#include "live/session_parts.hpp"

#include <asio/this_coro.hpp>

#include "core/wall_clock.hpp"
#include "live/trade_paging.hpp"
#include "page/publish_events.hpp"
#include "rt/task.hpp"

namespace tapewell::gui {

asio::awaitable<void> report_status(std::shared_ptr<Frontend> app, std::shared_ptr<AppState> state,
                                    SessionStatus status) {
    const bool connected = is_connected(status);
    co_await state->status.store(status);
    {
        auto g = co_await state->connected.lock();
        *g = connected;
    }
    std::optional<std::string> symbol;
    symbol = co_await state->symbol.load();
    std::int32_t rows = 0;
    rows = co_await state->ibkr_rows.load();
    ConnectionSettings endpoint;
    endpoint = co_await state->endpoint.load();
    const FeedState feed = feed_state_of(status, state->feed.load());
    state->feed.store(feed);
    (void)app->emit(
        kEventConnectionStatus,
        to_json(ConnectionStatusPayload{connected, std::move(symbol), rows, std::move(status),
                                        endpoint_text(endpoint.host, endpoint.port)}));
    // The feed alert rules see the status from now on; what they fire goes
    // after the status that made it.
    auto publisher = co_await state->publisher.lock();
    publisher->alerts().on_feed(feed, wall_clock_ms());
    emit_feed_alerts(*publisher, [&app](std::string_view name, std::string_view payload) {
        (void)app->emit(name, std::string(payload));
    });
}

asio::awaitable<Args> connect_args(std::shared_ptr<AppState> state) {
    ConnectionSettings endpoint;
    endpoint = co_await state->endpoint.load();
    Args args = state->config;
    args.host = std::move(endpoint.host);
    args.port = endpoint.port;
    args.client_id = endpoint.client_id;
    co_return args;
}

asio::awaitable<void> reset_book(std::shared_ptr<AppState> state, const std::string& symbol,
                                 HistoryMark mark) {
    auto publisher = co_await state->publisher.lock();
    publisher->begin_book(symbol, mark);
}

asio::awaitable<void> set_price_grid(std::shared_ptr<AppState> state,
                                     const ibkr::CompanyInfoPayload& company) {
    auto publisher = co_await state->publisher.lock();
    if (company.min_tick > 0) publisher->set_tick(company.min_tick);
    publisher->set_price_bands(company.price_bands);
}

asio::awaitable<RunningDepth> start_streams(std::shared_ptr<Frontend> app,
                                            std::shared_ptr<AppState> state,
                                            std::shared_ptr<TwsConnection> client,
                                            const std::string& symbol, std::int32_t rows) {
    // The trades first: a recording starts the streams' segment at the
    // depth request (session_recording.hpp), and a depth request alone is a
    // depth change.
    TradeFeed trades = client->subscribe_trades(symbol);
    auto trade_rx = std::move(trades.records);
    DepthFeed depth = client->subscribe_depth(symbol, rows);
    auto depth_rx = std::move(depth.records);

    auto [shutdown_tx, shutdown_rx] = rt::make_watch<bool>(false);
    co_await state->shutdown_tx.store(std::move(shutdown_tx));
    auto [end_tx, end_rx] = rt::make_watch<DepthStreamEnd>(DepthStreamEnd{});
    auto [swap_tx, swap_rx] = rt::make_watch<DepthSwap>(DepthSwap{});

    const auto executor = co_await asio::this_coro::executor;
    auto taken = state->recorder ? std::make_shared<TakenRecords>() : nullptr;
    rt::TaskHandle task = rt::spawn(
        executor,
        publish_streams(app, state, std::move(depth_rx), std::move(trade_rx),
                        std::move(shutdown_rx), std::move(end_tx), std::move(swap_rx), taken),
        "publisher " + symbol);
    // The trades further back, once the connect's back-fill is in (the
    // publish step keeps the paged prints within the same reach).
    const std::uint32_t minutes = state->settings->current().view.backfill_minutes;
    {
        auto publisher = co_await state->publisher.lock();
        publisher->set_backfill_minutes(minutes);
    }
    rt::TaskHandle paging;
    if (trades.paging && trades.ask_page && minutes > 0) {
        PagingClock clock = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
        };
        paging = rt::spawn(executor,
                           page_back_trades(std::move(*trades.paging), std::move(trades.ask_page),
                                            minutes, std::move(clock)),
                           "paging back " + symbol);
    }
    // Named: GCC 12 mishandles a temporary in a co_await operand.
    AppState::PublishTask running{std::move(task), std::move(taken), std::move(paging)};
    co_await state->publish_task.store(std::move(running));
    co_return RunningDepth{std::move(end_rx),      std::move(depth.released),
                           std::move(depth.notes), std::move(trades.notes),
                           std::move(swap_tx),     std::nullopt};
}

asio::awaitable<void> restart_depth(std::shared_ptr<TwsConnection> client,
                                    const std::string& symbol, std::int32_t rows,
                                    RunningDepth& running) {
    // How long to wait for the old request's release before asking anyway.
    constexpr std::chrono::seconds kReleaseWait{2};
    // The loop first swaps to a stream that stays quiet: the old records'
    // receiver goes, the stream task lets go of the request, and its cancel
    // is queued before the new request.
    auto [hold_tx, hold_rx] = rt::make_bounded_queue<ibkr::DepthStreamItem>(1);
    running.swap.send(DepthSwap{
        std::make_shared<rt::QueueReceiver<ibkr::DepthStreamItem>>(std::move(hold_rx)), true});
    co_await wait_until_done(
        running.released, [](bool) { return false; }, kReleaseWait);
    // The publish loop empties the book at the new request's first row (the
    // page keeps the old ladder until then, rather than an empty one).
    DepthFeed fresh = client->subscribe_depth(symbol, rows);
    running.released = std::move(fresh.released);
    running.depth_notes = std::move(fresh.notes);
    running.swap.send(DepthSwap{
        std::make_shared<rt::QueueReceiver<ibkr::DepthStreamItem>>(std::move(fresh.records))});
    running.placeholder = std::move(hold_tx);
}

asio::awaitable<void> stop_streams(std::shared_ptr<AppState> state) {
    {
        std::optional<rt::WatchSender<bool>> tx;
        {
            auto g = co_await state->shutdown_tx.lock();
            tx = std::move(*g);
            g->reset();
        }
        if (tx) tx->send(true);
        // the sender is discarded here
    }
    {
        auto g = co_await state->publish_task.lock();
        if (g->paging) {
            g->paging.abort();
            co_await g->paging.join();
        }
        if (g->task) {
            g->task.abort();
            co_await g->task.join();  // finished, stopped or aborted: all the same here
            // The loop takes nothing more: a recording is told what it took.
            if (g->taken && state->recorder) {
                (void)state->recorder->add(
                    g->taken->tick(wall_clock_ns(), record::PublishTick::Kind::Stop));
            }
            *g = AppState::PublishTask{};
        }
    }
}

asio::awaitable<void> carry_out(const SessionStep& step, LiveSession& session) {
    if (step.stop_streams) co_await stop_streams(session.state);
    if (step.close_connection) {
        co_await close_client(session.state);
        session.client.reset();
    }
    if (step.new_symbol) {
        // The symbol first: the book and the status belong to it.
        session.symbol = *step.new_symbol;
        {
            auto g = co_await session.state->company_info.lock();
            g->reset();
        }
        co_await session.state->symbol.store(session.symbol);
    }
    if (step.new_book) co_await reset_book(session.state, session.symbol, *step.new_book);
    for (const SessionStatus& status : step.statuses) {
        co_await report_status(session.app, session.state, status);
    }
    if (step.empty_ladder) {
        const DepthUpdatePayload empty;
        (void)session.app->emit(kEventDepthUpdate, to_json(empty));
    }
    if (step.start_streams && session.client) {
        session.depth = co_await start_streams(session.app, session.state, session.client,
                                               session.symbol, *step.start_streams);
    }
    if (step.restart_depth && session.client && session.depth) {
        co_await restart_depth(session.client, session.symbol, *step.restart_depth, *session.depth);
    }
    if (step.ended) session.app->session_ended(*step.ended);
}

asio::awaitable<void> look_up_company(std::shared_ptr<TwsConnection> client, std::string symbol,
                                      std::chrono::milliseconds timeout,
                                      std::shared_ptr<std::optional<CompanyLookup>> found,
                                      rt::WatchSender<bool> done) {
    auto lookup = client->company_info(std::move(symbol), timeout);
    *found = co_await std::move(lookup);
    done.send(true);
}

asio::awaitable<void> close_client(std::shared_ptr<AppState> state) {
    std::shared_ptr<TwsConnection> client;
    {
        auto g = co_await state->client.lock();
        client = std::move(*g);
        g->reset();
    }
    if (client) client->close();
}

}  // namespace tapewell::gui
