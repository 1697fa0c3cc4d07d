#include "live/commands.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "live/alert_commands.hpp"
#include "live/session_parts.hpp"
#include "rt/queue.hpp"
#include "settings/symbol.hpp"

namespace tapewell::gui {

namespace {

// Turns an operation that ends in a callback (a window operation, the
// settings' write) into an awaitable result. The callback may come from any
// thread; a one-slot queue carries the outcome back.
asio::awaitable<Result<Unit>> callback_outcome(std::function<void(Frontend::Done)> start) {
    auto ends = rt::make_bounded_queue<Status>(1);
    rt::QueueReceiver<Status> rx = std::move(ends.second);
    auto tx = std::make_shared<rt::QueueSender<Status>>(std::move(ends.first));
    start([tx](Status outcome) mutable {
        (void)tx->try_send(outcome);  // the one slot is free: only one answer comes
        tx.reset();
    });
    tx.reset();
    std::optional<Status> outcome;
    outcome = co_await rx.recv();
    if (!outcome) co_return Error{"the window did not answer"};
    co_return std::move(*outcome);
}

}  // namespace

asio::awaitable<Result<Unit>> connect(std::shared_ptr<Frontend> app,
                                      std::shared_ptr<AppState> state, std::string symbol,
                                      SessionOptions options, SymbolFrom from) {
    std::string normalized = normalize_symbol(symbol);
    if (normalized.empty()) co_return Error{"Symbol cannot be empty"};
    if (has_control_or_invalid(normalized)) co_return Error{"Symbol contains control characters"};
    if (from == SymbolFrom::User) state->settings->set_symbol(normalized);
    Result<Unit> r =
        co_await connect_inner(std::move(app), std::move(state), std::move(normalized), options);
    co_return r;
}

asio::awaitable<void> disconnect(std::shared_ptr<Frontend> app, std::shared_ptr<AppState> state) {
    // Tell a connect in progress to give up, then wait for it, so that a
    // session the user stopped can never come up after this returns.
    state->stop_requests.fetch_add(1);
    state->stop_requested.send(Unit{});
    {
        auto session = co_await state->session_lock.lock();
        co_await disconnect_inner(state);
    }
    const SessionStatus disconnected;  // no error (a named local: see session.cpp)
    co_await report_status(app, state, disconnected);
    if (app->has_main_window()) app->set_main_window_title("Depthglass");
}

asio::awaitable<Result<Unit>> set_depth(std::shared_ptr<Frontend> app,
                                        std::shared_ptr<AppState> state, std::uint64_t depth,
                                        SessionOptions options) {
    const std::uint64_t d = std::clamp<std::uint64_t>(depth, 1, kMaxDepth);
    co_await state->depth.store(d);
    state->settings->set_depth(d);
    const auto d_rows = static_cast<std::int32_t>(d);
    const std::int32_t wanted = std::min(d_rows + kRowsHeadroom, kMaxDepth);
    {
        auto g = co_await state->ibkr_rows.lock();
        if (*g >= d_rows) co_return Unit{};
        *g = wanted;
    }
    SessionStatus status;
    status = co_await state->status.load();
    if (status.state != SessionState::Disconnected) {
        // The session (or the connect under way) applies it; see AppState::rows_raised.
        state->rows_raised.send(Unit{});
        co_return Unit{};
    }
    std::optional<std::string> symbol;
    symbol = co_await state->symbol.load();
    if (!symbol) co_return Unit{};
    Result<Unit> r =
        co_await connect_inner(std::move(app), std::move(state), std::move(*symbol), options);
    // The page does not wait for this reply: the log and the status event
    // (disconnected, with this text as the reason) are where it shows.
    if (!r.ok()) log::gui()->error("Depth change connect failed: {}", r.error().text);
    co_return r;
}

asio::awaitable<StatePayload> get_state(std::shared_ptr<AppState> state) {
    auto symbol = co_await state->symbol.lock();
    auto connected = co_await state->connected.lock();
    auto depth = co_await state->depth.lock();
    auto rows = co_await state->ibkr_rows.lock();
    auto company = co_await state->company_info.lock();
    auto status = co_await state->status.lock();
    auto endpoint = co_await state->endpoint.lock();
    auto link = co_await state->link.lock();
    StatePayload payload{*symbol,
                         *connected,
                         *depth,
                         *rows,
                         *company,
                         *status,
                         state->heatmap.load(),
                         endpoint_text(endpoint->host, endpoint->port),
                         state->heatmap_step_ms.load(),
                         state->settings->current().view.local_time,
                         *link};
    link.unlock();
    endpoint.unlock();
    status.unlock();
    company.unlock();
    rows.unlock();
    depth.unlock();
    connected.unlock();
    symbol.unlock();
    co_return payload;
}

asio::awaitable<void> set_heatmap(std::shared_ptr<Frontend> app, std::shared_ptr<AppState> state,
                                  bool enabled, std::optional<std::uint32_t> step_ms) {
    auto publisher = co_await state->publisher.lock();
    state->heatmap.store(enabled);
    state->settings->set_heatmap(enabled);
    if (step_ms) {
        publisher->set_column_step(*step_ms);
        state->heatmap_step_ms.store(publisher->column_step());
        state->settings->set_heatmap_time_step(publisher->column_step());
    }
    if (enabled) {
        (void)app->emit(kEventVolumeProfile, to_json(publisher->profile(), publisher->grid()));
    }
}

asio::awaitable<Result<std::string>> get_history(std::shared_ptr<AppState> state,
                                                 std::int64_t from_ms, std::int64_t to_ms,
                                                 std::uint32_t step_ms) {
    if (from_ms > to_ms) co_return Error{"from_ms must not be after to_ms"};
    auto publisher = co_await state->publisher.lock();
    co_return history_block_json(publisher->history(), publisher->grid(), from_ms, to_ms,
                                 kMaxHistoryColumns, step_ms);
}

asio::awaitable<SettingsPayload> get_settings(std::shared_ptr<AppState> state) {
    ConnectionSettings endpoint;
    endpoint = co_await state->endpoint.load();
    const SettingsStore& store = *state->settings;
    LinkSettings link;
    {
        auto shown = co_await state->link.lock();
        link = LinkSettings{shown->group, shown->lead};
    }
    const Settings current = store.current();
    co_return SettingsPayload{
        std::move(endpoint), current.view,        link,
        current.window,      store.path(),        store.problem(),
        store.kept_as(),     store.write_error(), state->ignored_command_line};
}

asio::awaitable<Result<SettingsPayload>> set_connection(std::shared_ptr<AppState> state,
                                                        ConnectionSettings connection) {
    if (Status host = check_host(connection.host); !host) co_return std::move(host).error();
    if (Status port = check_port(connection.port); !port) co_return std::move(port).error();
    co_await state->endpoint.store(connection);
    // The answer says how the save went (a damaged file kept aside, a write
    // that failed), so it waits for the write.
    state->settings->save_connection(connection);
    auto written = callback_outcome([store = state->settings](Frontend::Done done) {
        store->when_written([done = std::move(done)] { done(ok_status()); });
    });
    (void)co_await std::move(written);  // always ok: the outcome is in the store
    log::gui()->info("Connections go to {} with client id {} from now on",
                     endpoint_text(connection.host, connection.port), connection.client_id);
    SettingsPayload settings = co_await get_settings(state);
    co_return settings;
}

asio::awaitable<void> set_link_group(std::shared_ptr<Frontend> app, std::shared_ptr<AppState> state,
                                     std::int32_t group) {
    auto link = co_await state->link.lock();
    if (link->group != group) {
        link->group = group;
        link->notice.reset();
        log::gui()->info("Following TWS group {} from now on", group);
    }
    state->settings->set_link_group(group);
    // Under the lock: the follower's own changes come after this one.
    state->link_group.send(group);
    (void)app->emit(kEventLinkGroup, to_json(*link));
}

asio::awaitable<Result<Unit>> set_always_on_top(std::shared_ptr<Frontend> app,
                                                std::shared_ptr<AppState> state, bool enabled) {
    // The operation is a named awaitable: GCC 12 mishandles temporaries (here
    // the lambda) inside a co_await operand.
    auto operation = callback_outcome(
        [app, enabled](Frontend::Done done) { app->set_always_on_top(enabled, std::move(done)); });
    Result<Unit> status = co_await std::move(operation);
    if (status.ok()) state->settings->set_always_on_top(enabled);
    co_return status;
}

asio::awaitable<Result<Unit>> close_window(std::shared_ptr<Frontend> app) {
    auto operation =
        callback_outcome([app](Frontend::Done done) { app->close_window(std::move(done)); });
    Result<Unit> status = co_await std::move(operation);
    co_return status;
}

asio::awaitable<Result<std::string>> run_command(std::shared_ptr<Frontend> app,
                                                 std::shared_ptr<AppState> state, CommandCall call,
                                                 SessionOptions options) {
    auto as_reply = [](Result<Unit> r) -> Result<std::string> {
        if (!r.ok()) return std::move(r).error();
        return std::string("null");
    };
    // Results go through named locals: GCC 12 mishandles some co_await
    // expressions nested in other expressions.
    if (auto* c = std::get_if<ConnectArgs>(&call)) {
        Result<Unit> r = co_await connect(app, state, std::move(c->symbol), options);
        co_return as_reply(std::move(r));
    }
    if (std::holds_alternative<DisconnectArgs>(call)) {
        co_await disconnect(app, state);
        co_return std::string("null");
    }
    if (auto* d = std::get_if<SetDepthArgs>(&call)) {
        Result<Unit> r = co_await set_depth(app, state, d->depth, options);
        co_return as_reply(std::move(r));
    }
    if (std::holds_alternative<GetStateArgs>(call)) {
        StatePayload s = co_await get_state(state);
        co_return to_json(s);
    }
    if (auto* h = std::get_if<SetHeatmapArgs>(&call)) {
        co_await set_heatmap(app, state, h->enabled, h->step_ms);
        co_return std::string("null");
    }
    if (auto* g = std::get_if<GetHistoryArgs>(&call)) {
        Result<std::string> r = co_await get_history(state, g->from_ms, g->to_ms, g->step_ms);
        co_return r;
    }
    if (auto* a = std::get_if<SetAlwaysOnTopArgs>(&call)) {
        Result<Unit> r = co_await set_always_on_top(app, state, a->enabled);
        co_return as_reply(std::move(r));
    }
    if (std::holds_alternative<GetSettingsArgs>(call)) {
        SettingsPayload s = co_await get_settings(state);
        co_return to_json(s);
    }
    if (auto* c = std::get_if<SetConnectionArgs>(&call)) {
        // A named awaitable: GCC 12 destroys a temporary in a co_await operand twice.
        ConnectionSettings connection{std::move(c->host), c->port, c->client_id};
        auto setting = set_connection(state, std::move(connection));
        Result<SettingsPayload> r = co_await std::move(setting);
        if (!r.ok()) co_return std::move(r).error();
        co_return to_json(*r);
    }
    if (auto* a = std::get_if<AddAlertArgs>(&call)) {
        Result<std::string> r = co_await add_alert(state, std::move(a->rule));
        co_return r;
    }
    if (auto* a = std::get_if<RemoveAlertArgs>(&call)) {
        Result<std::string> r = co_await remove_alert(state, a->id);
        co_return r;
    }
    if (std::holds_alternative<GetAlertsArgs>(call)) {
        std::string r = co_await get_alerts(state);
        co_return r;
    }
    if (auto* a = std::get_if<SetAlertDeliveryArgs>(&call)) {
        co_await set_alert_delivery(state, a->notify, a->sound, a->muted);
        co_return std::string("null");
    }
    if (auto* g = std::get_if<SetLinkGroupArgs>(&call)) {
        co_await set_link_group(app, state, g->group);
        co_return std::string("null");
    }
    if (auto* l = std::get_if<SetLayoutArgs>(&call)) {
        state->settings->set_pane_widths(l->ladder_width, l->tape_width);
        co_return std::string("null");
    }
    Result<Unit> r = co_await close_window(app);
    co_return as_reply(std::move(r));
}

}  // namespace tapewell::gui
