#include "lib/publishing.hpp"

#include <asio/this_coro.hpp>
#include <vector>

#include "log.hpp"
#include "rt/interval.hpp"
#include "rt/wait_any.hpp"

namespace tapewell::gui {

namespace {

// Records applied under one hold of the book lock when a burst is queued.
// The shutdown signal is still checked before every record.
constexpr std::size_t kApplyBatch = 64;

struct DepthLoop {
    std::shared_ptr<AppHandle> app;
    std::shared_ptr<AppState> state;
    DepthUpdatePayload payload;  // reused across publishes, like the text
    std::string json;

    asio::awaitable<void> publish() {
        std::uint64_t depth = 0;
        depth = co_await state->depth.load();
        {
            auto book = co_await state->book.lock();
            snapshot_depth(*book, depth, payload);
        }
        {
            auto metrics = co_await state->metrics.lock();
            add_flow_metrics(payload, *metrics);
        }
        json.clear();
        append_json(json, payload);
        (void)app->emit(kEventDepthUpdate, json);  // a page that is gone is not an error here
    }

    void report_stream_end(rt::WatchSender<DepthStreamEnd>& ended,
                           std::optional<std::string> refused) {
        log::gui()->info("IBKR depth stream ended");
        ended.send(DepthStreamEnd{true, std::move(refused)});
    }
};

// What a shutdown receiver says: keep going, or stop (set to true, or the
// sender went away without setting it, which must not leave a loop spinning).
bool shutdown_requested(rt::WatchReceiver<bool>& rx) {
    if (rx.has_changed()) return rx.borrow_and_update();
    return rx.closed();
}

}  // namespace

void snapshot_depth(const DepthBook& book, std::uint64_t depth, DepthUpdatePayload& payload) {
    DepthBook::aggregate_into(book.bids(), depth, true, payload.bids);
    DepthBook::aggregate_into(book.asks(), depth, false, payload.asks);
    payload.best_bid = book.best_bid();
    payload.best_ask = book.best_ask();
    payload.update_count = book.update_count();
    payload.spread.reset();
    if (payload.best_bid && payload.best_ask) {
        payload.spread = *payload.best_ask - *payload.best_bid;
    }
}

void add_flow_metrics(DepthUpdatePayload& payload, MetricsTracker& tracker) {
    const FlowMetrics flow = tracker.update(payload.bids, payload.asks, payload.best_bid);
    payload.pressure = flow.pressure;
    payload.pressure_z = flow.pressure_z;
    payload.cumulative_delta = flow.cumulative_delta;
    payload.upticks = flow.upticks;
    payload.downticks = flow.downticks;
}

asio::awaitable<void> ibkr_background(std::shared_ptr<AppHandle> app,
                                      std::shared_ptr<AppState> state,
                                      rt::QueueReceiver<ibkr::DepthStreamItem> depth_rx,
                                      rt::WatchReceiver<bool> shutdown_rx,
                                      rt::WatchSender<DepthStreamEnd> ended) {
    rt::Interval timer(co_await asio::this_coro::executor, kPublishPeriod);
    DepthLoop loop{std::move(app), std::move(state), {}, {}};
    bool book_dirty = false;
    std::vector<ibkr::DepthStreamItem> batch;
    batch.reserve(kApplyBatch);

    for (;;) {
        // (a) the shutdown signal comes first, always.
        if (shutdown_rx.has_changed() || shutdown_rx.closed()) {
            if (shutdown_requested(shutdown_rx)) {
                log::gui()->info("IBKR background task shutting down");
                co_return;
            }
            continue;
        }
        // (b) records, applied at once; nothing is emitted here. Records
        // taken from the queue are applied whole, whatever the shutdown signal
        // does meanwhile: it is looked at again before the next batch, so a
        // stop leaves at most the records still queued unapplied.
        if (depth_rx.try_recv_batch(batch, kApplyBatch) > 0) {
            std::optional<std::string> refused;
            {
                auto book = co_await loop.state->book.lock();
                for (auto& item : batch) {
                    if (auto* update = std::get_if<DepthUpdate>(&item)) {
                        book->apply(std::move(*update));
                        book_dirty = true;
                    } else if (std::holds_alternative<ibkr::DepthReset>(item)) {
                        book->clear();  // TWS reset its book: every row is stale
                        book_dirty = true;
                    } else {
                        // The last item of a refused or ended request.
                        refused = std::get<ibkr::DepthRefused>(item).text;
                    }
                }
            }
            batch.clear();
            if (refused) {
                loop.report_stream_end(ended, std::move(refused));
                co_return;
            }
            continue;
        }
        if (depth_rx.ended()) {
            loop.report_stream_end(ended, std::nullopt);
            co_return;
        }
        // (c) the timer: publish when something changed since the last one.
        if (timer.consume()) {
            if (book_dirty) {
                co_await loop.publish();
                book_dirty = false;  // also when the emit failed
            }
            continue;
        }
        // Nothing ready: sleep until one of the three is, then look again.
        const rt::WaitSource sources[] = {shutdown_rx.changed_source(), depth_rx.readable_source()};
        co_await rt::wait_any(sources, &timer);
    }
}

asio::awaitable<void> ibkr_trades_background(std::shared_ptr<AppHandle> app,
                                             rt::QueueReceiver<ibkr::TradeUpdate> trade_rx,
                                             rt::WatchReceiver<bool> shutdown_rx) {
    for (;;) {
        if (shutdown_rx.has_changed() || shutdown_rx.closed()) {
            if (shutdown_requested(shutdown_rx)) co_return;
            continue;
        }
        if (auto trade = trade_rx.try_recv()) {
            (void)app->emit(kEventTradeUpdate, to_json(*trade));
            continue;
        }
        if (trade_rx.ended()) co_return;
        const rt::WaitSource sources[] = {shutdown_rx.changed_source(), trade_rx.readable_source()};
        co_await rt::wait_any(sources);
    }
}

}  // namespace tapewell::gui
