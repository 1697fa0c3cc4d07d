#include "ibkr/streams.hpp"

#include "core/log.hpp"
#include "ibkr/contract.hpp"
#include "ibkr/conversions.hpp"
#include "ibkr/message_router.hpp"
#include "rt/task.hpp"
#include "rt/wait_any.hpp"

namespace tapewell::ibkr {

namespace {

// Waits until the subscription has an item (or ended) or the receiver of
// our queue is gone. Returns false when the receiver is gone.
template <class Subscription, class Sender>
asio::awaitable<bool> wait_for_input(const Subscription& sub, const Sender& tx) {
    const rt::WaitSource sources[] = {sub.ready_source(), tx.receiver_gone_source()};
    const std::size_t woke = co_await rt::wait_any(sources);
    co_return woke == 0;
}

// Hands one record to the queue, waiting for room. False: receiver gone.
template <class Sender, class T>
asio::awaitable<bool> hand_over(Sender& tx, T record) {
    if (tx.try_send(record)) co_return true;
    if (tx.closed()) co_return false;
    const bool sent = co_await tx.send(std::move(record));
    co_return sent;
}

// The stream's notes and where they are published (nowhere when the caller
// did not ask for them).
struct NotesOut {
    std::optional<rt::WatchSender<StreamNotes>> tx;
    StreamNotes notes;

    void note(int code, ErrorKind kind, std::string_view message) {
        if (note_tws_message(notes, code, kind, message)) publish();
    }
    void ended_by(std::string message) {
        notes.ended_by = std::move(message);
        publish();
    }
    void publish() {
        if (tx) tx->send(notes);
    }
};

// The reader hands the rows straight to `tx`; this task logs the request's
// notices and errors, and ends the subscription when the stream ends or the
// receiver is gone.
// `held` is a parameter, so it goes only after every local of the body
// (the subscription among them) is gone.
asio::awaitable<void> depth_task(std::shared_ptr<TwsClient> client, std::string symbol,
                                 std::int32_t rows, rt::QueueSender<DepthStreamItem> tx,
                                 std::shared_ptr<void> held, NotesOut notes) {
    (void)held;
    const auto log = log::ibkr();
    auto requested = client->request_market_depth(stock_contract(symbol), rows, true, tx);
    if (!requested.ok()) {
        log->error("Failed to subscribe to market depth for {}: {}", symbol,
                   requested.error().text);
        co_return;
    }
    log->info("Market depth subscription active for {}", symbol);
    DepthSubscription sub = std::move(requested).value();

    // `item` lives outside the loop and no `continue` follows a co_await:
    // GCC 12 destroys loop-scoped coroutine locals twice on such paths.
    bool receiver_gone = false;
    std::optional<DepthItem> item;
    std::optional<DepthRefused> refused;
    while (!receiver_gone && !refused) {
        item = sub.try_next();
        if (!item) {
            if (sub.ended()) break;
            const bool input = co_await wait_for_input(sub, tx);
            if (!input) receiver_gone = true;
        } else if (auto* notice = std::get_if<SubscriptionNotice>(&*item)) {
            log->warn("Depth notice for {}: {}", symbol, notice->text);
            notes.note(notice->code, notice->kind, notice->text);
        } else if (const auto& error = std::get<SubscriptionError>(*item);
                   route_error(error.code, RequestKind::MarketDepth).action ==
                   ErrorAction::RequestEnded) {
            log->error("Market depth refused for {}: {}", symbol, error.text);
            refused = DepthRefused{error.code, error.kind, error.message, error.text};
        } else {
            // A reset (317) is already in the queue, in its place among the rows.
            log->warn("Depth error for {}: {}", symbol, error.text);
            notes.note(error.code, error.kind, error.message);
        }
    }
    if (refused && !receiver_gone) {
        // Every row TWS sent before the refusal is in the queue already, and
        // the client sends none after it: the refusal is the last item.
        auto handing = hand_over(tx, DepthStreamItem{std::move(*refused)});
        const bool handed = co_await std::move(handing);
        if (!handed) receiver_gone = true;
    }
    if (receiver_gone) log->debug("Depth receiver dropped for {}", symbol);
    log->warn("Market depth stream ended for {}", symbol);
    // Leaving the scope releases the subscription (cancelled at TWS), the
    // client handle and the sending end.
}

asio::awaitable<void> trade_task(std::shared_ptr<TwsClient> client, std::string symbol,
                                 rt::QueueSender<TradeUpdate> tx, NotesOut notes) {
    const auto log = log::ibkr();
    auto requested = client->request_tick_by_tick(stock_contract(symbol), "AllLast", 0, false);
    if (!requested.ok()) {
        log->error("Failed to subscribe to trades for {}: {}", symbol, requested.error().text);
        co_return;
    }
    log->info("Trade tick subscription active for {}", symbol);
    TickSubscription sub = std::move(requested).value();

    bool receiver_gone = false;
    bool refused = false;
    std::optional<TickItem> item;
    while (!receiver_gone && !refused) {
        item = sub.try_next();
        if (!item) {
            if (sub.ended()) break;
            const bool input = co_await wait_for_input(sub, tx);
            if (!input) receiver_gone = true;
        } else if (auto* tick = std::get_if<wire::TickByTick>(&*item)) {
            if (tick->is_trade()) {  // we ask for AllLast; other kinds are not trades
                TradeUpdate trade = trade_update_from(std::move(*tick));
                const bool handed = co_await hand_over(tx, std::move(trade));
                if (!handed) receiver_gone = true;
            }
        } else if (auto* notice = std::get_if<SubscriptionNotice>(&*item)) {
            log->warn("Trade tick notice for {}: {}", symbol, notice->text);
            notes.note(notice->code, notice->kind, notice->text);
        } else if (const auto& error = std::get<SubscriptionError>(*item);
                   route_error(error.code, RequestKind::TickByTick).action ==
                   ErrorAction::RequestEnded) {
            log->error("Trade ticks refused for {}: {}", symbol, error.text);
            notes.ended_by(error.message);
            refused = true;
        } else {
            log->warn("Trade tick error for {}: {}", symbol, error.text);
            notes.note(error.code, error.kind, error.message);
        }
    }
    if (receiver_gone) log->debug("Trade receiver dropped for {}", symbol);
    log->warn("Trade tick stream ended for {}", symbol);
}

}  // namespace

rt::QueueReceiver<DepthStreamItem> subscribe_depth(
    std::shared_ptr<TwsClient> client, std::string symbol, std::int32_t rows,
    std::shared_ptr<void> held_until_released, std::optional<rt::WatchSender<StreamNotes>> notes) {
    log::ibkr()->info("Subscribing to market depth for {} ({} rows, smart_depth=true)", symbol,
                      rows);
    auto [tx, rx] = rt::make_bounded_queue<DepthStreamItem>(kStreamQueueCapacity);
    auto executor = client->executor();
    rt::spawn_detached(executor,
                       depth_task(std::move(client), symbol, rows, std::move(tx),
                                  std::move(held_until_released), NotesOut{std::move(notes), {}}),
                       "depth stream " + symbol);
    return std::move(rx);
}

rt::QueueReceiver<TradeUpdate> subscribe_trades(std::shared_ptr<TwsClient> client,
                                                std::string symbol,
                                                std::optional<rt::WatchSender<StreamNotes>> notes) {
    log::ibkr()->info("Subscribing to tick-by-tick trades for {}", symbol);
    auto [tx, rx] = rt::make_bounded_queue<TradeUpdate>(kStreamQueueCapacity);
    auto executor = client->executor();
    rt::spawn_detached(
        executor,
        trade_task(std::move(client), symbol, std::move(tx), NotesOut{std::move(notes), {}}),
        "trade stream " + symbol);
    return std::move(rx);
}

}  // namespace tapewell::ibkr
