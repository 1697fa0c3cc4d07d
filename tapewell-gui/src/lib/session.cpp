/*
 * Takes a symbol from no session to two running publishing loops, and back again. connect_inner
 * runs disconnect_inner first, then resets the shared state, connects, looks up the company,
 * subscribes and spawns the loops. It leaves the shutdown sender and both task handles in
 * AppState, where the next disconnect_inner finds them. Its field locks are each taken in a short
 * block, so the guard is gone before the next step awaits.
 */
#include "session.hpp"

#include <algorithm>
#include <limits>

#include <asio/this_coro.hpp>

#include "ibkr/company.hpp"
#include "ibkr/connect.hpp"
#include "ibkr/streams.hpp"
#include "log.hpp"
#include "payloads.hpp"
#include "publishing.hpp"

namespace tapewell::gui {

namespace {

// A display depth as a row count: values past the int32 range are clamped,
// never wrapped.
std::int32_t depth_as_rows(std::uint64_t depth) {
    // A depth of 3000000000 gives 2147483647; a bare cast would make it -1294967296, and the
    // std::max in connect_inner would then ignore it.
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    return static_cast<std::int32_t>(std::min(depth, kMax));
}

}  // namespace

// Takes no session_lock, because connect_inner calls this with that lock held. With no sender and
// no tasks stored it only clears `connected`.
asio::awaitable<void> disconnect_inner(std::shared_ptr<AppState> state) {
    {
        std::optional<rt::WatchSender<bool>> tx;
        {
            auto g = co_await state->shutdown_tx.lock();
            tx = std::move(*g);
            // A moved-from optional still holds a value, so without the reset a second disconnect
            // would use a spent sender.
            g->reset();
        }
        if (tx) tx->send(true);
        // the sender is discarded here
    }
    for (auto* task_field : {&state->depth_task, &state->trades_task}) {
        auto g = co_await task_field->lock();
        rt::TaskHandle task = std::move(*g);
        if (task) {
            task.abort();
            // Waiting here ensures the old loops have ended before connect_inner replaces the book
            // and metrics.
            co_await task.join();  // finished, stopped or aborted: all the same here
        }
    }
    {
        auto g = co_await state->connected.lock();
        *g = false;
    }
}

asio::awaitable<Result<Unit>> connect_inner(std::shared_ptr<AppHandle> app,
                                            std::shared_ptr<AppState> state, std::string symbol,
                                            SessionOptions options) {
    auto session = co_await state->session_lock.lock();
    // Read once the lock is held, so only stop requests counted from here on cancel this connect.
    const std::uint64_t stop_requests_at_start = state->stop_requests.load();
    auto stopped_meanwhile = [&] { return state->stop_requests.load() != stop_requests_at_start; };

    co_await disconnect_inner(state);
    {
        auto g = co_await state->book.lock();
        *g = DepthBook(symbol);
    }
    {
        auto g = co_await state->metrics.lock();
        *g = MetricsTracker();
    }
    {
        auto g = co_await state->symbol.lock();
        *g = symbol;
    }
    {
        auto g = co_await state->company_info.lock();
        g->reset();
    }

    const Args config = state->config;
    auto connected = co_await ibkr::connect(config, options.connect);
    // The state was reset before connecting, so a failure leaves an empty book under the new
    // symbol.
    if (!connected.ok()) co_return Error{"IBKR connect failed: " + connected.error().text};
    std::shared_ptr<ibkr::TwsClient> client = std::move(connected).value();
    if (stopped_meanwhile()) co_return Error{"Connect cancelled by disconnect"};

    std::optional<ibkr::CompanyInfoPayload> company =
        co_await ibkr::fetch_company_info(client, symbol, options.company_lookup_timeout);
    if (stopped_meanwhile()) co_return Error{"Connect cancelled by disconnect"};
    // A missing company is no error: the session goes on, with company_info still empty from the
    // reset above.
    if (company) {
        {
            auto g = co_await state->company_info.lock();
            *g = company;
        }
        (void)app->emit(kEventCompanyInfo, to_json(*company));
    }

    std::uint64_t depth = 0;
    {
        auto g = co_await state->depth.lock();
        depth = *g;
    }
    // The larger wish wins: ibkr_rows 10 with depth 25 asks for 25 rows, with depth 5 for 10.
    const std::int32_t rows = std::max(state->config.ibkr_rows, depth_as_rows(depth));
    {
        auto g = co_await state->ibkr_rows.lock();
        *g = rows;
    }

    auto depth_rx = ibkr::subscribe_depth(client, symbol, rows);
    auto trade_rx = ibkr::subscribe_trades(client, symbol);

    {
        auto g = co_await state->connected.lock();
        *g = true;
    }
    (void)app->emit(kEventConnectionStatus, to_json(ConnectionStatusPayload{true, symbol, rows}));
    if (app->has_main_window()) app->set_main_window_title(symbol + " Depthglass");

    // One sender serves both loops, and it is stored before either is spawned.
    auto [shutdown_tx, shutdown_rx] = rt::make_watch<bool>(false);
    {
        auto g = co_await state->shutdown_tx.lock();
        *g = std::move(shutdown_tx);
    }

    const auto executor = co_await asio::this_coro::executor;
    rt::TaskHandle depth_task = rt::spawn(
        executor, ibkr_background(app, state, std::move(depth_rx), shutdown_rx),
        "depth publisher " + symbol);
    {
        auto g = co_await state->depth_task.lock();
        *g = std::move(depth_task);
    }
    rt::TaskHandle trades_task = rt::spawn(
        executor, ibkr_trades_background(app, std::move(trade_rx), shutdown_rx),
        "trade publisher " + symbol);
    {
        auto g = co_await state->trades_task.lock();
        *g = std::move(trades_task);
    }
    co_return Unit{};
    // `client` (this routine's handle) and `session` are released on return.
}

}  // namespace tapewell::gui
